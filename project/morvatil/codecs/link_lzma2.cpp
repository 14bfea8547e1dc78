// Compiles the SDK's registration unit for the LZMA2 coder here, so that the anchor
// below, called at start-up, keeps its static registration in the program.
#include "7zip/Compress/Lzma2Register.cpp"

#include "../linkcodecs.h"

void LinkLzma2Codec() {}
