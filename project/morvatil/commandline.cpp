/*
 * Splits the helper's command line in place into arguments and picks a job from them: the
 * crash-server mode for "-crashserver" with exactly two values, the update mode for "-update" with
 * exactly one, and otherwise a usage message box and exit code 1.
 */
#include "commandline.h"

#include <windows.h>

#include <string.h>

#include <vector>

#include "modes.h"
#include "tarnkellib/misc/asserthandler.h"

namespace {

// The C runtime's isspace in the default locale; bytes 0x80 to 0xFF never are.
bool IsWhite(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == ' ' || (u >= 9 && u <= 13);
}

}  // namespace

int SplitCommandLine(char* text, char* argv[kMaxArguments]) {
    for (int i = 0; i < kMaxArguments; ++i) argv[i] = NULL;
    int argc = 0;
    char* end = text + strlen(text);
    ASSERT(*end == 0);

    // While `quote` is set, white space does not end the argument; `gap` is set while separators
    // are being skipped.
    bool quote = text[0] == '"';
    bool gap = IsWhite(text[0]);
    char* p = text;
    if (!gap) {
        // The first byte begins the first argument and counts as judged.
        argv[argc++] = text;
        ++p;
    }
    for (; p < end; ++p) {
        if (gap) {
            while (p < end && IsWhite(*p)) ++p;
            if (p == end) break;
            gap = false;
            // Past the tenth argument, white space is still overwritten with terminators, but the
            // argument gets no slot and is dropped.
            if (argc < kMaxArguments) argv[argc++] = p;
        }
        if (quote) {
            if (*p == '"') quote = false;
        } else if (IsWhite(*p)) {
            *p = 0;
            gap = true;
        } else if (*p == '"') {
            quote = true;
        }
    }

    for (int i = 0; i < argc; ++i) {
        char* arg = argv[i];
        if (arg[0] != '"') continue;
        char* close = strchr(arg + 1, '"');
        // For example, "a b" becomes a b, while "a"b keeps both quotes because its closing quote
        // is not its last byte.
        if (close != NULL && close[1] == 0) {
            *close = 0;
            argv[i] = arg + 1;
        }
    }
    return argc;
}

int RunCommandLine(const char* commandLine) {
    std::vector<char> copy(commandLine, commandLine + strlen(commandLine) + 1);
    char* argv[kMaxArguments];
    int argc = SplitCommandLine(copy.data(), argv);

    if (argc == 0) return 1;
    if (strcmp(argv[0], "-crashserver") == 0 && argc == 3) return CrashServerMode(argv[1], argv[2]);
    if (strcmp(argv[0], "-update") == 0 && argc == 2) return UpdateMode(argv[1]);
    MessageBoxA(NULL, "I'm just a simple helper application.  Please run Morvatil.exe for the game!", "Morvatil", 0);
    return 1;
}
