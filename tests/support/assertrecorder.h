// Records the assert handler's reports instead of showing them, for tests that
// check what was reported. Header-only, so that only tests that link the
// foundation library include it.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "tarnkellib/misc/asserthandler.h"

namespace testsupport {

class AssertRecorder {
public:
    // From now on no report shows a box and none silences its site; each is
    // recorded, from any thread.
    static void Start() {
        tarnkellib::AssertNoDialogs = 1;
        tarnkellib::AssertAutoIgnore = 0;
        tarnkellib::AssertLogCallback = Record;
        Take();
    }

    // The reports since the last call, one formatted line each.
    static std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }

private:
    static void __cdecl Record(const char* format, ...) {
        char line[2048];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof line, format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }

    static inline std::mutex mutex_;
    static inline std::vector<std::string> lines_;
};

}  // namespace testsupport
