// The update: every file of the install directory (the directory of this
// executable) goes into a backup directory inside it, then the update archive
// is moved in and extracted over the install directory. An archive that
// cannot be read whole, or would not fit, changes nothing; an extraction that
// fails after all, is abandoned on a report or ends in an exception puts the
// former files back.
#include "updatemode.h"

#include <windows.h>

#include <direct.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "extractarchive.h"
#include "modes.h"
#include "tarnkellib/misc/asserthandler.h"
#include "tarnkellib/misc/fileutils.h"

using tarnkellib::IsDiskDirectory;
using tarnkellib::IsDiskFile;

namespace {

const char kUpdateCaption[] = "Morvatil Update";

// The backup directory's version is fixed in the program; the archive's own
// version plays no part.
const unsigned kBackupVersion[4] = {0, 1, 2805, 0};

// The user's credential caches and the uninstaller's files stay in place.
// The test is case-sensitive.
bool StaysInPlace(const char* name) {
    return strstr(name, ".keytab") != NULL || strstr(name, ".ccache") != NULL || strstr(name, "unins") != NULL;
}

// Writes `name` at `at` within the MAX_PATH bytes of `buffer` when it fits
// with its terminator. A name that does not fit is refused, never cut: a cut
// name would be the name of another file.
bool PutName(char (&buffer)[MAX_PATH], char* at, const char* name) {
    const size_t room = static_cast<size_t>(buffer + MAX_PATH - at);
    const size_t length = strlen(name);
    if (length >= room) return false;
    memcpy(at, name, length + 1);
    return true;
}

// A full path from GetFullPathNameA that the later steps can use: it was
// written whole, and `part` points at a non-empty file name inside it.
bool HasFileNamePart(DWORD length, const char (&full)[MAX_PATH], const char* part) {
    return length > 0 && length < MAX_PATH && part != NULL && part > full && part < full + length && *part != 0;
}

// A source tree holds the solution beside the program or one level up; a
// name too long for the path buffer cannot be reached by the ANSI file calls
// either, so it is not there.
bool IsDevelopmentTree(char (&path)[MAX_PATH], char* base) {
    return (PutName(path, base, "../morvatil.sln") && IsDiskFile(path)) ||
           (PutName(path, base, "morvatil.sln") && IsDiskFile(path));
}

// Tells the user why the update stops or what it skips. A path that does not
// fit the system's path length is assembled from its parts, as it fits in no
// path buffer.
__attribute__((format(printf, 1, 2))) void ShowUpdateMessage(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    message[sizeof message - 1] = 0;
    MessageBoxA(NULL, message, kUpdateCaption, MB_OK | MB_SYSTEMMODAL);
}

// Moves one file between the install directory and the backup directory,
// replacing a file of that name at the target. The user is asked while the
// move fails, and Cancel leaves the file where it is; clearWay() runs before
// each try. Returns whether it moved. It takes no memory, as the files go
// back with it when memory may have run out.
template <typename ClearWay>
bool MoveAsking(const char* source, const char* target, const ClearWay& clearWay) {
    for (;;) {
        clearWay();
        if (MoveFileExA(source, target, MOVEFILE_REPLACE_EXISTING)) return true;
        char message[1024];
        snprintf(message, sizeof message,
                 "Can't move %s to %s!\n\nDo you have it open?\n\nRetry, or Cancel to skip and hope for the best...",
                 source, target);
        message[sizeof message - 1] = 0;
        // Only Retry tries again: a box that cannot be shown answers 0, and
        // trying again then would never end.
        if (MessageBoxA(NULL, message, kUpdateCaption, MB_RETRYCANCEL | MB_SYSTEMMODAL) != IDRETRY) return false;
    }
}

// Moves every file of the install directory, whose path is `path` up to
// `base`, into the backup directory, whose path with its trailing '/' is
// `backup` up to `backupBase`, and adds the name of each file moved to
// `moved`. Subdirectories are never moved or entered.
void MoveFilesToBackup(char (&path)[MAX_PATH], char* base, char (&backup)[MAX_PATH], char* backupBase,
                       std::vector<std::string>* moved) {
    if (!PutName(path, base, "*.*")) return;
    WIN32_FIND_DATAA found;
    HANDLE listing = FindFirstFileA(path, &found);
    if (listing == INVALID_HANDLE_VALUE) return;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || StaysInPlace(found.cFileName)) continue;
        if (!PutName(path, base, found.cFileName) || !PutName(backup, backupBase, found.cFileName)) {
            ShowUpdateMessage(
                "Can't move %.*s%s to the backup directory!\n\nIts path is too long, so it stays where it is.",
                static_cast<int>(base - path), path, found.cFileName);
            continue;
        }
        MakeRecorded(moved, std::string(found.cFileName), [&] { return MoveAsking(path, backup, [] {}); });
    } while (FindNextFileA(listing, &found));
    FindClose(listing);
}

// Moves the files named in `moved` from the backup directory back into the
// install directory (the same buffers as for MoveFilesToBackup), replacing
// what the extraction of `extracted` wrote under their names and removing a
// directory it created there. Returns how many stay in the backup directory
// because the user chose to leave them. Nothing here takes memory: the
// update may be failing because there is none left.
unsigned PutBack(const std::vector<std::string>& moved, const ExtractOutcome& extracted, char (&path)[MAX_PATH],
                 char* base, char (&backup)[MAX_PATH], char* backupBase) {
    unsigned left = 0;
    for (const std::string& name : moved) {
        // Both fit: they did for the move out.
        PutName(path, base, name.c_str());
        PutName(backup, backupBase, name.c_str());
        const auto clearWay = [&] {
            const DWORD attributes = GetFileAttributesA(path);
            if (attributes == INVALID_FILE_ATTRIBUTES) return;
            // A directory of the file's name, from an item such as
            // "Morvatil.exe/readme.txt", would keep the game's own file out.
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                RemoveCreatedDirectory(extracted, path);
            // The extraction may have made the file read-only, and Windows
            // refuses to replace a read-only file (Wine does not).
            else if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
                SetFileAttributesA(path, attributes & ~FILE_ATTRIBUTE_READONLY);
        };
        if (!MoveAsking(backup, path, clearWay)) ++left;
    }
    return left;
}

// Arms an abort hook for as long as it lives, and the one armed before
// again afterwards.
class AbortHookScope {
public:
    AbortHookScope(tarnkellib::AssertAbortFn run, void* context)
        : before_(tarnkellib::SetAssertAbortHook({run, context})) {}
    ~AbortHookScope() { tarnkellib::SetAssertAbortHook(before_); }
    AbortHookScope(const AbortHookScope&) = delete;
    AbortHookScope& operator=(const AbortHookScope&) = delete;

private:
    tarnkellib::AssertAbortHook before_;
};

// Abort on a report before anything has moved ends the process as it does
// without a hook, but with 1: the update did not happen, and nothing needs
// putting back. While the files are out of place, AbandonUpdate takes over.
void __cdecl EndUpdate(void*) { exit(1); }

// Abort on a report while the former files are out of place would end the
// process on the spot and leave the install without its game. While this is
// armed, Abort marks the extraction abandoned instead; the update stops at
// that report and puts the former files back.
void __cdecl AbandonUpdate(void* outcome) { static_cast<ExtractOutcome*>(outcome)->abandoned = true; }

bool QueryFreeSpace(const char* directory, uint64_t* freeBytes) {
    WCHAR wide[MAX_PATH];
    if (MultiByteToWideChar(AreFileApisANSI() ? CP_ACP : CP_OEMCP, 0, directory, -1, wide, MAX_PATH) == 0)
        return false;
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(wide, &available, NULL, NULL)) return false;
    *freeBytes = available.QuadPart;
    return true;
}

// Whole MB, rounded up or down, for the player to read.
uint64_t WholeMB(uint64_t bytes, bool up) {
    const uint64_t mb = 1u << 20;
    return bytes / mb + (up && bytes % mb != 0 ? 1 : 0);
}

// Reads the archive through before anything is changed for it: whether it
// opens as a 7z archive, whether its files fit the space free on the volume
// of `installDir` (with its trailing backslash), whether every block decodes
// to the CRCs it stores. A damaged download is found here rather than
// half-way through the extraction, which overwrites files in subdirectories
// that no backup holds. Tells the user and returns false when the update
// cannot be made. A tested archive keeps its first block decoded in
// `tested`, for the extraction.
bool ArchiveCanBeInstalled(const char* archive, const std::string& installDir, TestedArchive* tested) {
    static const char kUnreadable[] =
        "Can't read the update archive %s!\n\nIt is missing, incomplete or damaged, so nothing was changed.";
    uint64_t unpacked = 0;
    if (!ReadArchiveSize(archive, &unpacked)) {
        ShowUpdateMessage(kUnreadable, archive);
        return false;
    }
    uint64_t available = 0;
    // When the system cannot tell, the update goes on; a disk that fills up
    // still puts the former files back.
    if (UpdateFreeSpaceQuery(installDir.c_str(), &available) && unpacked > available) {
        ShowUpdateMessage("Not enough free disk space for the update in %.*s!\n\nIt needs %" PRIu64 " MB and %" PRIu64
                          " MB are free, so nothing was changed.",
                          static_cast<int>(installDir.size()) - 1, installDir.c_str(), WholeMB(unpacked, true),
                          WholeMB(available, false));
        return false;
    }
    if (!tested->Test(archive)) {
        ShowUpdateMessage(kUnreadable, archive);
        return false;
    }
    return true;
}

}  // namespace

FreeSpaceQuery UpdateFreeSpaceQuery = QueryFreeSpace;

int UpdateMode(const char* UpdatePathname) {
    AbortHookScope abortEndsUpdate(EndUpdate, NULL);
    ASSERT(IsDiskFile(UpdatePathname));

    char updatepath[MAX_PATH];
    char* updatebase = NULL;
    const DWORD updateLength = GetFullPathNameA(UpdatePathname, sizeof(updatepath), updatepath, &updatebase);
    if (!HasFileNamePart(updateLength, updatepath, updatebase)) {
        REPORT_VERIFY_FAILED("GetFullPathName(UpdatePathname,sizeof(updatepath),updatepath,&updatebase) < sizeof(updatepath)");
        // Without the archive's name there is no place for it in the install
        // directory, and moving the files out would only empty it.
        return 1;
    }

    char exe[MAX_PATH];
    const DWORD ret = GetModuleFileNameA(GetModuleHandleA(NULL), exe, sizeof(exe));
    ASSERT((ret > 0) && (ret < sizeof(exe)));
    // A cut path may name another directory, whose files are not ours to move.
    if (!((ret > 0) && (ret < sizeof(exe)))) return 1;

    char path[MAX_PATH];
    char* base = NULL;
    const DWORD pathLength = GetFullPathNameA(exe, sizeof(path), path, &base);
    if (!HasFileNamePart(pathLength, path, base)) {
        REPORT_VERIFY_FAILED("GetFullPathName(exe,sizeof(path),path,&base) < sizeof(path)");
        return 1;
    }
    const int installLength = static_cast<int>(base - path);

    if (IsDevelopmentTree(path, base)) {
        MessageBoxA(NULL, "Won't update in development directory!", "Morvatil", 0);
        return 1;
    }

    // Both places are settled before anything moves, so that an update that
    // cannot be made leaves the install directory as it was.
    if (!PutName(path, base, updatebase)) {
        ShowUpdateMessage("Can't move %s to %.*s%s!\n\nThe path is too long, so nothing was updated.", updatepath,
                          installLength, path, updatebase);
        return 1;
    }
    char backupName[64];
    snprintf(backupName, sizeof backupName, "Morvatil-backup-%u.%u.%u.%u", kBackupVersion[0], kBackupVersion[1],
             kBackupVersion[2], kBackupVersion[3]);
    char backup[MAX_PATH];
    memcpy(backup, path, sizeof backup);
    char* const backupDirEnd = backup + installLength;
    // Room for the name, its "/" and at least one character of a file name.
    if (strlen(backupName) + 2 >= static_cast<size_t>(backup + MAX_PATH - backupDirEnd)) {
        ShowUpdateMessage("Can't make the backup directory %.*s%s!\n\nIts path is too long, so nothing was updated.",
                          installLength, path, backupName);
        return 1;
    }
    PutName(backup, backupDirEnd, backupName);
    TestedArchive tested;
    if (!ArchiveCanBeInstalled(updatepath, std::string(path, installLength), &tested)) return 1;

    const bool madeBackup = !IsDiskDirectory(backup);
    if (madeBackup) _mkdir(backup);
    char* const backupBase = backupDirEnd + strlen(backupName) + 1;
    backupBase[-1] = '/';
    backupBase[0] = 0;

    // From the first move until the extraction has ended, every way the
    // update can end early (Abort on a report, an exception out of its
    // bookkeeping) comes back here with what it moved and made recorded.
    std::vector<std::string> moved;
    ExtractOutcome outcome;
    bool archiveMoved = false;
    bool broken = false;
    {
        AbortHookScope abortPutsBack(AbandonUpdate, &outcome);
        try {
            MoveFilesToBackup(path, base, backup, backupBase, &moved);

            PutName(path, base, updatebase);  // fits: settled before the moves
            archiveMoved = MoveFileExA(UpdatePathname, path, MOVEFILE_COPY_ALLOWED) != 0;
            if (!archiveMoved) {
                // The site names the program's entry, which runs the update;
                // after Ignore the update goes on.
                tarnkellib::AssertSite site("MoveFileEx(UpdatePathname,path,MOVEFILE_COPY_ALLOWED)", __FILE__,
                                            "WinMain", __LINE__);
                tarnkellib::ReportAssertMessage(&site, "can't move %s to %s", UpdatePathname, path);
            }

            memcpy(updatepath, path, sizeof updatepath);
            *base = 0;
            // What lies at the new place is the archive tested only when it
            // was moved there; anything else is read from its start.
            if (!archiveMoved) tested.Forget();
            // Items it refused for their names were named to the user and are
            // no reason to undo the update; after a good extraction the
            // archive stays in the install directory.
            if (!outcome.abandoned) tested.Extract(updatepath, path, backupName, &outcome);
        } catch (...) {
            broken = true;
        }
    }
    if (!broken && !outcome.abandoned && outcome.opened && outcome.failed == 0 && !outcome.stopped) return 0;

    // The update is not whole: the former files go back, so that the game
    // starts as before. The archive goes first, as a former file may bear its
    // name.
    if (archiveMoved) MoveFileExA(updatepath, UpdatePathname, MOVEFILE_COPY_ALLOWED);
    const unsigned left = PutBack(moved, outcome, path, base, backup, backupBase);
    backupBase[-1] = 0;
    if (madeBackup) RemoveDirectoryA(backup);  // only when nothing stayed in it
    // A player who chose Abort asked for the end and finds the game as it
    // was; only files that stay in the backup directory are worth a box then.
    if (left == 0) {
        if (!outcome.abandoned)
            ShowUpdateMessage("The update could not be completed!\n\nThe former files have been put back.");
    } else {
        ShowUpdateMessage("The update could not be completed!\n\n%u of the former files could not be put back; they "
                          "are in %s.",
                          left, backup);
    }
    return 1;
}
