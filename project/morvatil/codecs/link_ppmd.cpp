// Compiles the SDK's registration unit for the PPMd coder here, so that the anchor
// below, called at start-up, keeps its static registration in the program.
#include "7zip/Compress/PpmdRegister.cpp"

#include "../linkcodecs.h"

void LinkPpmdCodec() {}
