// The library's logging call, compiled empty in this program. It lives in a
// unit of its own so that a program can link its own LogPrintf in its place
// (the tests do, to read what the library logs).
#include "asserthandler.h"

namespace tarnkellib {

void __cdecl LogPrintf(int, const char*, ...) {}

}  // namespace tarnkellib
