/*
 * Storage for the dump state, false and empty until a dump callback fills it.
 */
#include "crashglobals.h"

bool Crashed = false;
std::wstring DumpFilePath;
std::string DumpUploadUrl;
std::string DumpLogPath;
