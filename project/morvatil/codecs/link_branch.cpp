// Compiles the SDK's registration unit for the branch filters (PPC, IA64, ARM, ARMT, SPARC and the newer ones) here, so that the anchor
// below, called at start-up, keeps its static registration in the program.
#include "7zip/Compress/BranchRegister.cpp"

#include "../linkcodecs.h"

void LinkBranchCodecs() {}
