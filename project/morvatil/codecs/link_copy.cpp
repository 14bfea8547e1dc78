// Compiles the SDK's registration unit for the Copy coder here, so that the anchor
// below, called at start-up, keeps its static registration in the program.
#include "7zip/Compress/CopyRegister.cpp"

#include "../linkcodecs.h"

void LinkCopyCodec() {}
