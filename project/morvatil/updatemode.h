// What the update mode asks of the system that tests may answer themselves.
#pragma once

#include <stdint.h>

// Tells the bytes free to this user on the volume that holds `directory` (an
// ANSI path ending with a backslash). False when the system cannot tell.
typedef bool (*FreeSpaceQuery)(const char* directory, uint64_t* freeBytes);

// The update's query of the install volume: GetDiskFreeSpaceExW, unless a
// test program put its own here before calling UpdateMode.
extern FreeSpaceQuery UpdateFreeSpaceQuery;
