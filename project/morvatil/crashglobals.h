// What the dump callback learns about the last dump, for the crash report.
// Written by the dump callback under the crash-server mode's lock, on the
// thread that serves the game's dump requests, or on the main thread for a
// dump handed on without its unfinished twin. The lock also closes them to
// late callbacks once the game has ended; the main thread reads them only
// after that.
#pragma once

#include <string>

extern bool Crashed;               // a dump was written
extern std::wstring DumpFilePath;  // the last dump's path
extern std::string DumpUploadUrl;  // the crash-upload URL the game sent
extern std::string DumpLogPath;    // the log-file path the game sent on the helper pipe
