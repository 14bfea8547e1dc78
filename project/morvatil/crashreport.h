// After a crash: asks the player what happened, stores the description beside
// the dump and uploads dump, description and log; reads the crash globals.
#pragma once

// The most of the game's log that is uploaded. A longer log goes as its last
// part, which holds the crash, from a line start (or, with none near the
// cut, a character start) and under a first line that says how much was
// left out. 4 MiB are many thousands of lines; they pack in a second or two
// and, as log text, to well under a megabyte.
const unsigned long long kUploadedLogBound = 4ull << 20;

// How long the upload may take as a whole: from the start of sending
// (connecting included) to the end of the server's answer. A server that is
// silent for 30 seconds in between is given up on sooner.
const unsigned long kUploadLimitMs = 60000;

void ReportCrash();
