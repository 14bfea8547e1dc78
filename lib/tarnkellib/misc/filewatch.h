// File watching: a tool learns that a file on disk has changed, typically to
// reload it. One background thread keeps a directory-change read outstanding
// on the directory of every watched file; when the file is created, written,
// resized or given its name by a rename, its record and the caller's flag
// become true. The thread is started by the first WatchFile and lives until
// the process ends.
#pragma once

#include <windows.h>

#include <vector>

namespace tarnkellib {

// One watched file. Allocated by WatchFile, owned by the watch list, closed
// and freed by the watch thread after StopWatching.
struct WatchData {
    bool changed;               // a matching change was seen; cleared by SetChanged and StopWatching
    bool* userFlag;             // the caller's flag, or NULL; detached by StopWatching
    char dir[MAX_PATH];         // the file's directory, full path with its trailing separator
    char Filename[MAX_PATH];    // the file's name within dir
    HANDLE hDir;                // dir opened for overlapped listing; INVALID_HANDLE_VALUE once reading has ended
    DWORD buffer[64];           // the change records of one directory read (256 bytes)
    OVERLAPPED Overlapped;      // the outstanding read; hEvent holds this record, no event is used
    bool removed;               // StopWatching was called: the watch thread closes and frees the record
    bool pending;               // a read is outstanding; the record is freed only when it is not
};

// The watched records in the order of their creation, guarded by
// FilesToWatchMutex. From its destruction at program end on, `closing` is
// true and nothing adds, services or checks records any more.
struct WatchList {
    WatchList();
    ~WatchList();
    WatchList(const WatchList&) = delete;
    WatchList& operator=(const WatchList&) = delete;

    bool closing;
    std::vector<WatchData*> v;
};

extern WatchList FilesToWatch;
// Created by the first WatchFile and kept until the process ends.
extern HANDLE FilesToWatchMutex;         // unnamed mutex guarding FilesToWatch
extern HANDLE FilesToWatchChangedEvent;  // manual-reset: the list needs servicing
extern HANDLE WatchThreadHandle;         // the one watch thread

// Starts watching the disk file `Filename`; NULL when it is no disk file or
// its path has no file-name part. A given `userFlag` is set to false at once
// and to true on every matching change; the caller keeps it alive until
// StopWatching.
WatchData* WatchFile(const char* Filename, bool* userFlag);
// Ends the watch of a record WatchFile returned (NULL is ignored). Once it
// returns nothing writes through the caller's flag any more, and the record
// must not be used.
void StopWatching(WatchData* data);
// NULL gives false; with a caller's flag, changed and the flag; else changed.
bool IsChanged(const WatchData* data);
// Sets changed and the caller's flag (NULL is ignored); the caller clears
// them after reloading.
void SetChanged(WatchData* data, bool value);

// Whether the change records of one directory read, `size` bytes at
// `records`, may concern `filename`: true when a record of a creation, a
// write or a rename onto a name names it (letter case aside), and when the
// records cannot be trusted whole: none at all (the change set overflowed)
// or a record that does not fit within `size`. Reads nothing past `size`.
bool RecordsNameFile(const void* records, DWORD size, const char* filename);

}  // namespace tarnkellib
