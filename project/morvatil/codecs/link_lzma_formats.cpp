// Compiles the SDK's registration unit for the lzma and lzma86 archive formats here, so that the anchor
// below, called at start-up, keeps its static registration in the program.
#include "7zip/Archive/LzmaHandler.cpp"

#include "../linkcodecs.h"

void LinkLzmaFormat() {}
void LinkLzma86Format() {}
