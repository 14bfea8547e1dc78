// Compiles the SDK's registration unit for the 7z archive format here, so that the anchor
// below, called at start-up, keeps its static registration in the program.
#include "7zip/Archive/7z/7zRegister.cpp"

#include "../linkcodecs.h"

void Link7zFormat() {}
