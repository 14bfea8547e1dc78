// The crash-server mode's dump callback, which the crash server calls after
// it has written a dump: for the game, on the thread that serves the game's
// requests, or on the main thread at the session's end for a dump whose
// full-memory twin had not come back.
#pragma once

#include <string>

class CrashClient;

// Records a dump of the game in the crash globals: sets Crashed, and takes
// the dump's path and the game's upload URL and log path when each is given
// (an absent one leaves its global as it was). A dump of any other process
// that registered is left alone: it is written, but it is not the game's
// crash. Once the session is over, the globals are the crash report's and a
// late call leaves them alone.
void __cdecl DumpCallback(void* context, const CrashClient* client, const std::wstring* dumpPath);
