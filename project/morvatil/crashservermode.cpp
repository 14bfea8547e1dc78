#include "modes.h"

int CrashServerMode(const char*, const char*) {
    return 0;
}
