// Compiles the SDK's registration unit for the Swap2 and Swap4 filters here, so that the anchor
// below, called at start-up, keeps its static registration in the program.
#include "7zip/Compress/ByteSwap.cpp"

#include "../linkcodecs.h"

void LinkByteSwapCodecs() {}
