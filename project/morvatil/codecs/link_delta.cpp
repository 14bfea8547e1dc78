// Compiles the SDK's registration unit for the Delta filter here, so that the anchor
// below, called at start-up, keeps its static registration in the program.
#include "7zip/Compress/DeltaFilter.cpp"

#include "../linkcodecs.h"

void LinkDeltaCodec() {}
