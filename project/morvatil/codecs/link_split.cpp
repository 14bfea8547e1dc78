// Compiles the SDK's registration unit for the Split archive format here, so that the anchor
// below, called at start-up, keeps its static registration in the program.
#include "7zip/Archive/SplitHandler.cpp"

#include "../linkcodecs.h"

void LinkSplitFormat() {}
