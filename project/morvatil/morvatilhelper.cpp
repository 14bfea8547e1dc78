// MorvatilHelper: the game's out-of-process helper. It serves the crash-dump
// and log pipes while the game runs and reports a crash afterwards, or
// installs an update; which one, its command line says.
#include <windows.h>

#include "7zCrc.h"
#include "commandline.h"
#include "linkcodecs.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
    // The 7z reader checks archive CRCs against these tables.
    CrcGenerateTable();
    LinkCodecsAndFormats();
    return RunCommandLine(commandLine);
}
