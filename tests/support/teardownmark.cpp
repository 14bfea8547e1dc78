// Tells tools/winerun that this program's own shutdown is over: the word it
// hands over in MORVATIL_TEARDOWN_MARK is written to stderr after the last
// destructor of the program's statics has run. The word is taken out of the
// environment at once, so that programs this one starts cannot say it.
#include <windows.h>

#include <stdlib.h>

namespace {

char mark[128];

void WriteMark() {
    DWORD written = 0;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    WriteFile(err, mark, lstrlenA(mark), &written, NULL);
    WriteFile(err, "\n", 1, &written, NULL);
}

// Built before every static without a priority, so its handler, registered
// first, runs after all their destructors.
struct TeardownMark {
    TeardownMark() {
        DWORD n = GetEnvironmentVariableA("MORVATIL_TEARDOWN_MARK", mark, sizeof mark);
        if (n == 0 || n >= sizeof mark) return;
        SetEnvironmentVariableA("MORVATIL_TEARDOWN_MARK", NULL);
        _putenv("MORVATIL_TEARDOWN_MARK=");
        atexit(WriteMark);
    }
};

TeardownMark teardownMark __attribute__((init_priority(101)));

}  // namespace
