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

// What is known of a watched file itself: whether it exists, its size and
// times. `known` is false when the system could not tell.
struct WatchedFileState {
    bool known;
    bool exists;
    DWORD sizeHigh, sizeLow;
    FILETIME creationTime, lastWriteTime;
};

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
    WatchedFileState lastSeen;  // the file when the watch started and at its last change or overflow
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
// its path has no file-name part. A path given in its short (8.3) form is
// watched under the long name that changes are reported under. A given
// `userFlag` is set to false at once and to true on every matching change;
// the caller keeps it alive until StopWatching. When the system lost the
// changes of a read among too many, the file counts as changed only when it
// is no longer as it was when last seen.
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

// What the change records of one directory read say of a file.
enum class RecordsSay {
    Nothing,   // no record of a creation, a write or a rename onto its name names it
    Named,     // such a record names it (letter case aside)
    Possible,  // the records cannot be trusted whole: the file may be among what was lost
};

// Reads the change records of one directory read, `size` bytes at `records`,
// for `filename`: Possible when there are none at all (the change set
// overflowed) or a record does not fit within `size`. Reads nothing past
// `size`.
RecordsSay RecordsNameFile(const void* records, DWORD size, const char* filename);

}  // namespace tarnkellib
