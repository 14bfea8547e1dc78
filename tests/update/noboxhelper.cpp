// The helper's update mode on a thread that cannot make windows: a CBT hook
// refuses every window the thread creates, so each message box fails at once
// instead of asking. Run as `noboxhelper.exe <archive>` from an install
// directory, like `MorvatilHelper.exe -update <archive>`; the exit code is
// the mode's.
#include <windows.h>

#include "7zCrc.h"
#include "modes.h"

static LRESULT CALLBACK RefuseWindows(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND) return 1;
    return CallNextHookEx(NULL, code, wParam, lParam);
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    CrcGenerateTable();
    if (SetWindowsHookExA(WH_CBT, RefuseWindows, NULL, GetCurrentThreadId()) == NULL) return 3;
    return UpdateMode(argv[1]);
}
