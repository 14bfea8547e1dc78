// Compiles the SDK's registration unit for the xz archive format here, so that the anchor
// below, called at start-up, keeps its static registration in the program.
#include "7zip/Archive/XzHandler.cpp"

#include "../linkcodecs.h"

void LinkXzFormat() {}
