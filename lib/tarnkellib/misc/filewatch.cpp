#include "tarnkellib/misc/filewatch.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "tarnkellib/misc/asserthandler.h"
#include "tarnkellib/misc/fileutils.h"

namespace tarnkellib {

WatchList FilesToWatch;
HANDLE FilesToWatchMutex = NULL;
HANDLE FilesToWatchChangedEvent = NULL;
HANDLE WatchThreadHandle = NULL;

namespace {

const DWORD kChangeFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE |
                            FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
static_assert(kChangeFilter == 0x59, "the watched kinds of change");
static_assert(sizeof(WatchData().buffer) == 256, "one read's records");

// Serialises the first-use creation, which several threads may reach at once.
SRWLOCK CreationLock = SRWLOCK_INIT;

bool LockWatchList() {
    const DWORD wait = WaitForSingleObject(FilesToWatchMutex, INFINITE);
    // An abandoned mutex is ours all the same and must be released.
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

// The record's reading is over: no read is outstanding and none will be
// started, so the record may be freed once it is removed.
void EndReading(WatchData* Data) {
    if (Data->hDir != INVALID_HANDLE_VALUE) CloseHandle(Data->hDir);
    Data->hDir = INVALID_HANDLE_VALUE;
    Data->pending = false;
}

// Under the mutex, so that StopWatching, which detaches the caller's flag
// under it, never races this write.
void MarkChanged(WatchData* Data) {
    if (!LockWatchList()) return;
    if (!Data->removed && !FilesToWatch.closing) {
        Data->changed = true;
        if (Data->userFlag) *Data->userFlag = true;
    }
    ReleaseMutex(FilesToWatchMutex);
}

WatchedFileState ReadFileState(const WatchData* Data) {
    WatchedFileState state = {};
    // dir and Filename came out of one full path of fewer than MAX_PATH bytes.
    char path[MAX_PATH];
    if (_snprintf(path, sizeof path, "%s%s", Data->dir, Data->Filename) < 0) return state;
    path[sizeof path - 1] = 0;
    WIN32_FILE_ATTRIBUTE_DATA info;
    if (GetFileAttributesExA(path, GetFileExInfoStandard, &info)) {
        state.known = state.exists = true;
        state.sizeHigh = info.nFileSizeHigh;
        state.sizeLow = info.nFileSizeLow;
        state.creationTime = info.ftCreationTime;
        state.lastWriteTime = info.ftLastWriteTime;
        return state;
    }
    const DWORD error = GetLastError();
    state.known = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return state;
}

bool SameTime(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Whether the file was created, written, resized or given its name since
// `before`. A file that is gone was removed, which is no such change; one
// the system cannot describe may have changed.
bool ChangedSince(const WatchedFileState& before, const WatchedFileState& now) {
    if (now.known && !now.exists) return false;
    if (!now.known || !before.known || !before.exists) return true;
    return now.sizeHigh != before.sizeHigh || now.sizeLow != before.sizeLow ||
           !SameTime(now.creationTime, before.creationTime) || !SameTime(now.lastWriteTime, before.lastWriteTime);
}

void StartRead(WatchData* Data);

void CALLBACK ReadCompletion(DWORD errorCode, DWORD transferred, LPOVERLAPPED Overlapped) {
    WatchData* Data = Overlapped ? static_cast<WatchData*>(Overlapped->hEvent) : NULL;
    // Too many changes for the buffer: their records are lost, and the file
    // may be among them. Wine reports it as ERROR_NOTIFY_ENUM_DIR with no
    // bytes; success with no bytes says the same.
    const bool overflow = errorCode == ERROR_NOTIFY_ENUM_DIR || (errorCode == 0 && transferred == 0);
    const DWORD error = overflow ? 0 : errorCode;
    // Closing hDir of a removed record cancels its read; that is no failure.
    if (!(Data && Data->removed)) ASSERT(!error);
    ASSERT(Data);
    if (Data == NULL) return;
    ASSERT(Overlapped == &Data->Overlapped);
    if (Overlapped != &Data->Overlapped || FilesToWatch.closing) return;

    if (error != 0 || Data->removed) {
        const bool freeable = Data->removed;
        EndReading(Data);
        // Wake the watch thread to free the record now that no read refers to it.
        if (freeable) SetEvent(FilesToWatchChangedEvent);
        return;
    }
    const DWORD size = overflow ? 0 : std::min<DWORD>(transferred, sizeof Data->buffer);
    switch (RecordsNameFile(Data->buffer, size, Data->Filename)) {
    case RecordsSay::Nothing:
        break;
    case RecordsSay::Named:
        MarkChanged(Data);
        Data->lastSeen = ReadFileState(Data);
        break;
    case RecordsSay::Possible: {
        // A busy directory overflows every watch in it: only the file itself
        // tells whether it was among the changes lost.
        const WatchedFileState now = ReadFileState(Data);
        if (ChangedSince(Data->lastSeen, now)) MarkChanged(Data);
        Data->lastSeen = now;
        break;
    }
    }
    StartRead(Data);
}

void StartRead(WatchData* Data) {
    ASSERT(Data);
    if (Data == NULL || Data->hDir == INVALID_HANDLE_VALUE) return;
    Data->pending = true;
    const BOOL t = ReadDirectoryChangesW(Data->hDir, Data->buffer, sizeof Data->buffer, FALSE, kChangeFilter, NULL,
                                         &Data->Overlapped, ReadCompletion);
    ASSERT(t);
    if (!t) EndReading(Data);
}

// Runs with the mutex held.
void ServiceWatchList() {
    std::vector<WatchData*>& v = FilesToWatch.v;
    for (size_t i = 0; i < v.size(); ++i) {
        WatchData* Data = v[i];
        if (Data == NULL) continue;
        if (Data->removed) {
            // Cancels an outstanding read; its completion, still to run in
            // this thread's wait, ends the reading and wakes us to free it.
            if (Data->hDir != INVALID_HANDLE_VALUE) {
                CloseHandle(Data->hDir);
                Data->hDir = INVALID_HANDLE_VALUE;
            }
            if (!Data->pending) {
                delete Data;
                v[i] = NULL;
            }
        } else if (!Data->pending) {
            StartRead(Data);
        }
    }
    v.erase(std::remove(v.begin(), v.end(), static_cast<WatchData*>(NULL)), v.end());
}

// Every read is started here, so every completion runs in this thread's
// alertable wait, never while the list is being serviced.
DWORD WINAPI WatchThread(void*) {
    // The wait tells whether the event is signalled: after completions it
    // returns early, and the next wait returns at once if it is. That spares
    // polling the event after every completion.
    DWORD woken = WAIT_OBJECT_0;
    for (;;) {
        if (woken == WAIT_OBJECT_0 && LockWatchList()) {
            if (!FilesToWatch.closing) ServiceWatchList();
            // Reset while the mutex is held: a signal given after the release is kept.
            ResetEvent(FilesToWatchChangedEvent);
            ReleaseMutex(FilesToWatchMutex);
        }
        woken = WaitForSingleObjectEx(FilesToWatchChangedEvent, INFINITE, TRUE);
    }
}

void CreateWatchObjects() {
    AcquireSRWLockExclusive(&CreationLock);
    if (FilesToWatchChangedEvent == NULL) {
        FilesToWatchChangedEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        ASSERT(FilesToWatchChangedEvent);
    }
    if (FilesToWatchMutex == NULL) {
        FilesToWatchMutex = CreateMutexA(NULL, FALSE, NULL);
        ASSERT(FilesToWatchMutex);
    }
    // Without its event and mutex the thread could only spin.
    if (WatchThreadHandle == NULL && FilesToWatchChangedEvent && FilesToWatchMutex) {
        WatchThreadHandle = CreateThread(NULL, 0, WatchThread, NULL, 0, NULL);
        ASSERT(WatchThreadHandle);
    }
    ReleaseSRWLockExclusive(&CreationLock);
}

// Puts the full path of `path` into dir and Filename; false when it has no
// file-name part or does not fit. Changes are reported under a file's long
// name, so a path given in its short (8.3) form, in whole or in part, is
// watched in its long form. Any other path keeps the caller's spelling.
bool SplitWatchedPath(const char* path, WatchData* Data) {
    char full[MAX_PATH];
    char* filePart = NULL;
    const DWORD length = GetFullPathNameA(path, MAX_PATH, full, &filePart);
    // A longer full path did not fit and left no name to watch.
    if (length == 0 || length >= MAX_PATH || filePart == NULL || *filePart == 0) return false;

    char expanded[MAX_PATH];
    DWORD n = GetLongPathNameA(full, expanded, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        // The file is gone since it was found, or its long form does not
        // fit: its directory's long form at least.
        const char first = *filePart;
        *filePart = 0;
        n = GetLongPathNameA(full, expanded, MAX_PATH);
        *filePart = first;
        if (n > 0 && n < MAX_PATH && expanded[n - 1] != '\\' && expanded[n - 1] != '/') expanded[n++] = '\\';
        const size_t nameLength = strlen(filePart);
        if (n > 0 && n + nameLength < MAX_PATH) memcpy(expanded + n, filePart, nameLength + 1);
        else memcpy(expanded, full, length + 1);
    }
    const char* chosen = _stricmp(expanded, full) == 0 ? full : expanded;
    const DWORD chosenLength = GetFullPathNameA(chosen, MAX_PATH, Data->dir, &filePart);
    if (chosenLength == 0 || chosenLength >= MAX_PATH || filePart == NULL || *filePart == 0) return false;
    memcpy(Data->Filename, filePart, strlen(filePart) + 1);
    *filePart = 0;
    return true;
}

bool IsCountedAction(DWORD action) {
    return action == FILE_ACTION_ADDED || action == FILE_ACTION_MODIFIED || action == FILE_ACTION_RENAMED_NEW_NAME;
}

}  // namespace

RecordsSay RecordsNameFile(const void* records, DWORD size, const char* filename) {
    if (size == 0) return RecordsSay::Possible;
    const BYTE* base = static_cast<const BYTE*>(records);
    const DWORD header = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    DWORD offset = 0;
    for (;;) {
        // A record that does not fit is no record: what it stood for is unknown.
        if (size - offset < header) return RecordsSay::Possible;
        // Wine packs the records without padding them to 32 bits, so a
        // record's fields are copied out rather than read in place.
        FILE_NOTIFY_INFORMATION info;
        memcpy(&info, base + offset, header);
        const DWORD nameBytes = info.FileNameLength;
        if (nameBytes > size - offset - header || nameBytes % 2 != 0) return RecordsSay::Possible;

        // Names of 259 bytes and more cannot be a file name GetFullPathNameA
        // gave within 260 bytes; they are skipped, never cut to fit.
        WCHAR wide[MAX_PATH];
        char name[MAX_PATH];
        int n = 0;
        if (nameBytes <= sizeof wide) {
            memcpy(wide, base + offset + header, nameBytes);
            n = WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(nameBytes / 2), name, MAX_PATH, NULL, NULL);
        }
        ASSERT(n && n < MAX_PATH - 1);
        if (n > 0 && n < MAX_PATH - 1) {
            name[n] = 0;
            if (IsCountedAction(info.Action) && _stricmp(name, filename) == 0) return RecordsSay::Named;
        }

        const DWORD next = info.NextEntryOffset;
        if (next == 0) return RecordsSay::Nothing;
        if (next >= size - offset) return RecordsSay::Possible;
        offset += next;
    }
}

WatchList::WatchList() : closing(false) {}

WatchList::~WatchList() {
    // Bounded: a thread that holds the mutex at exit (an assertion box, say)
    // must not keep the process from ending. Untaken, only `closing` is set
    // and the storage is left to the end of the process.
    const DWORD wait = FilesToWatchMutex ? WaitForSingleObject(FilesToWatchMutex, 5000) : WAIT_FAILED;
    const bool locked = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    closing = true;
    if (locked || FilesToWatchMutex == NULL) std::vector<WatchData*>().swap(v);
    if (locked) ReleaseMutex(FilesToWatchMutex);
}

WatchData* WatchFile(const char* Filename, bool* userFlag) {
    ASSERT(Filename);
    if (Filename == NULL || !IsDiskFile(Filename)) return NULL;
    CreateWatchObjects();

    WatchData* Data = new (std::nothrow) WatchData();
    ASSERT(Data);
    if (Data == NULL) return NULL;
    Data->userFlag = userFlag;
    if (userFlag) *userFlag = false;
    Data->hDir = INVALID_HANDLE_VALUE;
    Data->Overlapped.hEvent = Data;

    if (!SplitWatchedPath(Filename, Data)) {
        delete Data;
        return NULL;
    }
    Data->lastSeen = ReadFileState(Data);

    Data->hDir = CreateFileA(Data->dir, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, NULL);
    ASSERT(Data->hDir != INVALID_HANDLE_VALUE);

    if (LockWatchList()) {
        bool added = false;
        if (!FilesToWatch.closing) {
            try {
                FilesToWatch.v.push_back(Data);
                added = true;
            } catch (const std::bad_alloc&) {
            }
        }
        const bool refused = !added && !FilesToWatch.closing;
        ReleaseMutex(FilesToWatchMutex);
        SetEvent(FilesToWatchChangedEvent);
        if (refused) {
            // No room to list it: nobody would ever service or free it.
            EndReading(Data);
            delete Data;
            return NULL;
        }
    }
    return Data;
}

void StopWatching(WatchData* data) {
    if (data == NULL) return;
    if (LockWatchList()) {
        data->userFlag = NULL;
        data->changed = false;
        if (!FilesToWatch.closing) {
            ASSERT(find(FilesToWatch.v.begin(),FilesToWatch.v.end(),data) != FilesToWatch.v.end());
            data->removed = true;
        }
        ReleaseMutex(FilesToWatchMutex);
    } else {
        data->userFlag = NULL;
        data->changed = false;
    }
    SetEvent(FilesToWatchChangedEvent);
}

bool IsChanged(const WatchData* data) {
    if (data == NULL) return false;
    if (data->userFlag) return data->changed && *data->userFlag;
    return data->changed;
}

void SetChanged(WatchData* data, bool value) {
    if (data == NULL) return;
    data->changed = value;
    if (data->userFlag) *data->userFlag = value;
}

}  // namespace tarnkellib
