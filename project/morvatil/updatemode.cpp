#include "modes.h"

int UpdateMode(const char*) {
    return 0;
}
