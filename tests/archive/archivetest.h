// Helpers shared by the archive writer's tests.
#pragma once

#include <windows.h>

#include <string>

namespace archivetest {

// The CRC tables and the format and codec registrations, as WinMain prepares them.
void PrepareArchiveLibrary();

// Bytes that compress somewhat, as a dump does: runs, counters and noise.
std::string SampleBytes(size_t size, unsigned seed);

// Wide text of an 8-bit text in a code page, and UTF-8 of a wide text.
std::wstring Decode(const std::string& text, UINT codePage);
std::string Utf8(const std::wstring& text);

// Removes a directory with everything in it; true when it is gone.
bool RemoveTree(const std::string& dir);

}  // namespace archivetest
