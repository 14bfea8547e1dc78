#include "tarnkellib/misc/filedialogs.h"

#include <windows.h>
#include <commdlg.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "tarnkellib/misc/asserthandler.h"

namespace tarnkellib {

namespace {

const DWORD OpenFlags = OFN_ENABLESIZING | OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_ENABLEHOOK | OFN_NOCHANGEDIR;
const DWORD SaveFlags = OFN_ENABLESIZING | OFN_EXPLORER | OFN_ENABLEHOOK | OFN_NOCHANGEDIR | OFN_OVERWRITEPROMPT;
// CheckWritable asks the overwrite question itself, after the write-protection one.
const DWORD CheckedSaveFlags = SaveFlags & ~OFN_OVERWRITEPROMPT;
const DWORD MultiSelectFlags = OpenFlags | OFN_ALLOWMULTISELECT;
static_assert(OpenFlags == 0x00881028 && SaveFlags == 0x0088002A && CheckedSaveFlags == 0x00880028 &&
                  MultiSelectFlags == 0x00881228,
              "the dialogs' flags are fixed values");
// The whole record, the Windows 2000 fields included.
static_assert(sizeof(OPENFILENAMEA) == 88, "OPENFILENAMEA is 88 bytes");

// The shell view's command for its details view.
const WPARAM DetailsViewCommand = 0x702C;

// Set when a hooked dialog starts; cleared once it has been enlarged.
bool ResizePending = false;

const size_t MessageSize = 4096;

void FormatMessageText(char (&buffer)[MessageSize], const char* format, const char* path) {
    _snprintf(buffer, MessageSize, format, path);
    buffer[MessageSize - 1] = 0;
}

// One argument of a command line, as the C runtime and CommandLineToArgvW
// split it again: quoted, with the backslashes before a quote or the closing
// quote doubled, so that spaces and & | > ^ are plain characters.
std::string QuotedArgument(const std::string& text) {
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

// Runs "p4 edit <path>" and waits for it. The client is started directly,
// never through the command interpreter, so the path is always one argument
// and nothing in it can run as a command or be expanded. CreateProcess looks
// for p4.exe in the current directory and along the PATH as the interpreter
// did (after the program's own and the system directories); a p4.bat would
// need the interpreter again and is not looked for.
void CheckOutFromPerforce(const char* path) {
    std::string target = path;
    // A relative name starting with '-' would be read as an option.
    if (target[0] == '-') target = ".\\" + target;
    std::string commandLine = "p4 edit " + QuotedArgument(target);
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return;
    CloseHandle(process.hThread);
    // No bound: the client may be waiting for the user (a password in its
    // console, a slow server), and the answer the caller gets is whether it
    // made the file writable. The user can always close its console.
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
}

// No owner, no title, no custom filter, no file-title buffer: all zero but
// what is named, the hook always on.
OPENFILENAMEA DialogRecord(char* name, DWORD size, const char* filter, DWORD flags) {
    OPENFILENAMEA dialog;
    ZeroMemory(&dialog, sizeof dialog);
    dialog.lStructSize = sizeof dialog;
    dialog.lpstrFilter = filter;
    dialog.lpstrFile = name;
    dialog.nMaxFile = size;
    dialog.lpfnHook = FileDialogHook;
    dialog.Flags = flags;
    return dialog;
}

bool ShowFileDialog(char* path, bool open, const char* filter, const char* defaultExtension, DWORD saveFlags) {
    char name[MAX_PATH];
    ZeroMemory(name, sizeof name);
    DWORD length = GetFullPathNameA(path, sizeof name, name, NULL);
    if (length == 0 || length >= sizeof name) ZeroMemory(name, sizeof name);

    OPENFILENAMEA dialog = DialogRecord(name, sizeof name, filter, open ? OpenFlags : saveFlags);
    dialog.lpstrDefExt = defaultExtension;
    if (!(open ? GetOpenFileNameA(&dialog) : GetSaveFileNameA(&dialog))) return false;
    name[sizeof name - 1] = 0;
    memcpy(path, name, strlen(name) + 1);
    return true;
}

}  // namespace

UINT_PTR CALLBACK FileDialogHook(HWND hwnd, UINT message, WPARAM, LPARAM) {
    if (message == WM_INITDIALOG) {
        ResizePending = true;
    } else if (message == WM_NOTIFY && ResizePending) {
        // The hook's window is a child of the explorer-style dialog itself.
        HWND dialog = GetParent(hwnd);
        HWND view = FindWindowExA(dialog, NULL, "SHELLDLL_DefView", NULL);
        if (view != NULL) {
            SetWindowPos(dialog, NULL, 0, 0, 1024, 768, SWP_NOMOVE | SWP_NOZORDER);
            SendMessageA(view, WM_COMMAND, DetailsViewCommand, 0);
            ResizePending = false;
        }
    }
    return 0;
}

bool FileDialog(char* path, bool open, const char* filter, const char* defaultExtension) {
    return ShowFileDialog(path, open, filter, defaultExtension, SaveFlags);
}

bool FileDialogChecked(char* path, bool open, const char* filter, const char* defaultExtension) {
    if (!ShowFileDialog(path, open, filter, defaultExtension, CheckedSaveFlags)) return false;
    return open || CheckWritable(path, true);
}

bool CheckWritable(const char* path, bool askOverwrite) {
    if (_access(path, 0) != 0) return true;
    char message[MessageSize];
    if (_access(path, 2) != 0) {
        FormatMessageText(message,
                          "%s is currently write protected. \n\n\tDo you want to attempt to check it out from "
                          "Perforce?  \n\t- Yes to open it from p4.  \n\t- No to make it writable without checking "
                          "it out.  \n\t- Cancel to do nothing.",
                          path);
        int answer = MessageBoxA(NULL, message, "File Write Protected", MB_YESNOCANCEL);
        if (answer == IDCANCEL) return false;
        if (answer == IDYES) CheckOutFromPerforce(path);
        if (answer == IDNO) _chmod(path, _S_IWRITE);
    } else if (askOverwrite) {
        FormatMessageText(message, "%s already exists.\nDo you want to replace it?", path);
        // Only a Yes replaces the file; a box that could not be shown asked nobody.
        if (MessageBoxA(NULL, message, "Save As", MB_YESNO) != IDYES) return false;
    }
    return _access(path, 2) == 0;
}

std::vector<std::string> OpenFilesDialog(const char* initialDir, const char* filter) {
    std::vector<std::string> files;
    char Path[26000];
    ZeroMemory(Path, sizeof Path);

    OPENFILENAMEA dialog = DialogRecord(Path, sizeof Path, filter, MultiSelectFlags);
    dialog.lpstrInitialDir = initialDir;
    if (!GetOpenFileNameA(&dialog)) return files;

    size_t len = strnlen(Path, sizeof Path);
    ASSERT(len+1<sizeof(Path));
    if (len + 1 >= sizeof Path) return files;
    if (Path[len + 1] == 0) {
        files.push_back(std::string(Path, len));
        return files;
    }
    // One separator always, as callers have always had it: a root folder
    // ("C:\") gives "C:\\name", which the file functions take all the same.
    const std::string directory = std::string(Path, len) + '\\';
    size_t at = dialog.nFileOffset;
    while (at < sizeof Path && Path[at] != 0) {
        const size_t nameLength = strnlen(Path + at, sizeof Path - at);
        files.push_back(directory + std::string(Path + at, nameLength));
        at += nameLength + 1;
    }
    // Wine's dialog cuts a list too long for the buffer and reports success
    // all the same: a list is whole only when its empty name ends it inside
    // the buffer. Of a cut one, not knowing what is missing, nothing is kept.
    ASSERT(at<sizeof(Path));
    if (at >= sizeof Path) files.clear();
    return files;
}

}  // namespace tarnkellib
