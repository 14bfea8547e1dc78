// What the file-watching tests share: a directory of watched files with a
// sentinel, bounded waits on flags, and small file operations.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "tarnkellib/misc/filewatch.h"

namespace watchtest {

// Polls `done` until it holds or `timeoutMs` passed; its last answer.
bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs = 10000);
bool WaitForFlag(const volatile bool* flag, DWORD timeoutMs = 10000);

// Appends `text` to the file, creating it when missing.
bool Append(const std::string& path, const char* text);

// The number of threads, and of handles, of this process.
int ThreadCount();
DWORD HandleCount();

// Whether the watch thread still lists the record: it drops a record only
// once its read is over and it has been freed.
bool Listed(const tarnkellib::WatchData* data);

// Holds the watch thread still, inside a call of this test's queued to it,
// so that no completion runs: changes made meanwhile gather in every watched
// directory handle, and once enough of them no longer fit one read's
// buffer, the next read of every watch there reports an overflow instead of
// records. Released on destruction, or after a bound.
class WatchThreadHeld {
public:
    WatchThreadHeld();
    ~WatchThreadHeld();
    WatchThreadHeld(const WatchThreadHeld&) = delete;
    WatchThreadHeld& operator=(const WatchThreadHeld&) = delete;
    // True once the thread is inside the call: from then on nothing is seen
    // until release.
    bool Held() const { return held_; }

private:
    struct Events {
        HANDLE inside, release, left;
    };
    static void CALLBACK Hold(ULONG_PTR events);
    // Left to the end of the process when the thread never took the call:
    // it may take it later.
    Events* events_ = NULL;
    bool held_ = false;
};

// A fresh directory holding "sentinel.txt", watched. The sentinel answers
// "has every change made so far been seen?": a change to it is made after
// the others and its flag is awaited, so a flag still clear afterwards was
// not set by anything before it.
class WatchedDir {
public:
    explicit WatchedDir(const char* prefix);
    ~WatchedDir();
    WatchedDir(const WatchedDir&) = delete;
    WatchedDir& operator=(const WatchedDir&) = delete;

    const std::string& Path() const { return dir_; }  // ends in '\'
    std::string operator/(const char* name) const { return dir_ + name; }
    std::string operator/(const std::string& name) const { return dir_ + name; }

    // Waits until each of `records` has started its first read, then writes
    // the sentinel until its flag comes (a change is seen only while a read
    // is outstanding); true when it did. Afterwards every one of them, and
    // the sentinel, has a read outstanding.
    bool Armed(const std::vector<const tarnkellib::WatchData*>& records = {});
    // Writes the sentinel and waits for its flag, twice: afterwards every
    // earlier change has reached every record of this directory.
    bool Settled();

private:
    bool SentinelSeen(DWORD timeoutMs);
    std::string dir_;
    bool sentinelFlag_ = false;
    tarnkellib::WatchData* sentinel_ = NULL;
};

}  // namespace watchtest
