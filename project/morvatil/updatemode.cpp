// The update: every file of the install directory (the directory of this
// executable) goes into a backup directory inside it, then the update archive
// is moved in and extracted over the install directory.
#include "modes.h"

#include <windows.h>

#include <direct.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "extractarchive.h"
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

// Tells the user about a path that does not fit the system's path length.
// The message is assembled from the path's parts, as the path itself fits in
// no path buffer.
__attribute__((format(printf, 1, 2))) void ShowTooLong(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    message[sizeof message - 1] = 0;
    MessageBoxA(NULL, message, kUpdateCaption, MB_OK | MB_SYSTEMMODAL);
}

// Moves one file of the install directory into the backup directory,
// replacing a file of that name there. The user is asked while the move
// fails, and Cancel leaves the file where it is.
void MoveToBackup(const char* source, const char* target) {
    while (!MoveFileExA(source, target, MOVEFILE_REPLACE_EXISTING)) {
        char message[1024];
        snprintf(message, sizeof message,
                 "Can't move %s to %s!\n\nDo you have it open?\n\nRetry, or Cancel to skip and hope for the best...",
                 source, target);
        message[sizeof message - 1] = 0;
        // Only Retry tries again: a box that cannot be shown answers 0, and
        // trying again then would never end.
        if (MessageBoxA(NULL, message, kUpdateCaption, MB_RETRYCANCEL | MB_SYSTEMMODAL) != IDRETRY) return;
    }
}

// Moves every file of the install directory, whose path is `path` up to
// `base`, into the backup directory, whose path with its trailing '/' is
// `backup` up to `backupBase`. Subdirectories are never moved or entered.
void MoveFilesToBackup(char (&path)[MAX_PATH], char* base, char (&backup)[MAX_PATH], char* backupBase) {
    if (!PutName(path, base, "*.*")) return;
    WIN32_FIND_DATAA found;
    HANDLE listing = FindFirstFileA(path, &found);
    if (listing == INVALID_HANDLE_VALUE) return;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || StaysInPlace(found.cFileName)) continue;
        if (!PutName(path, base, found.cFileName) || !PutName(backup, backupBase, found.cFileName)) {
            ShowTooLong("Can't move %.*s%s to the backup directory!\n\nIts path is too long, so it stays where it is.",
                        static_cast<int>(base - path), path, found.cFileName);
            continue;
        }
        MoveToBackup(path, backup);
    } while (FindNextFileA(listing, &found));
    FindClose(listing);
}

}  // namespace

int UpdateMode(const char* UpdatePathname) {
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
        ShowTooLong("Can't move %s to %.*s%s!\n\nThe path is too long, so nothing was updated.", updatepath,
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
        ShowTooLong("Can't make the backup directory %.*s%s!\n\nIts path is too long, so nothing was updated.",
                    installLength, path, backupName);
        return 1;
    }
    PutName(backup, backupDirEnd, backupName);
    if (!IsDiskDirectory(backup)) _mkdir(backup);
    char* const backupBase = backupDirEnd + strlen(backupName) + 1;
    backupBase[-1] = '/';
    backupBase[0] = 0;

    MoveFilesToBackup(path, base, backup, backupBase);

    PutName(path, base, updatebase);  // fits: settled before the moves
    if (!MoveFileExA(UpdatePathname, path, MOVEFILE_COPY_ALLOWED)) {
        // The site names the program's entry, which runs the update; after
        // Ignore the update goes on.
        tarnkellib::AssertSite site("MoveFileEx(UpdatePathname,path,MOVEFILE_COPY_ALLOWED)", __FILE__, "WinMain",
                                    __LINE__);
        tarnkellib::ReportAssertMessage(&site, "can't move %s to %s", UpdatePathname, path);
    }

    memcpy(updatepath, path, sizeof updatepath);
    *base = 0;
    // The archive stays in the install directory, and the exit code is the
    // same whatever the extraction gave: it has told the user what it skipped.
    ExtractArchive(updatepath, path);
    return 0;
}
