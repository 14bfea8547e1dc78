// The helper's two jobs, chosen by the command line.
#pragma once

// -crashserver <pid> <game executable path>: the crash-dump service, the log
// pipe and, after a crash, the report. Returns the exit code.
int CrashServerMode(const char* pidText, const char* gameExePath);

// -update <archive>: backs up the install directory and extracts the update
// archive over it. Returns the exit code.
int UpdateMode(const char* archivePath);
