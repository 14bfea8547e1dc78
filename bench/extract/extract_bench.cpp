// Extracts one archive with ExtractArchive. Usage:
// extract_bench <archive> <destination\>; exit code 0 when the extraction
// succeeded, 1 when not, 2 on bad usage. bench/extract/run.sh times the
// helper's whole update instead, and uses this program while no update runs:
// extract_bench --hold waits until its input ends, keeping the prefix's Wine
// server up between timed runs, so that no run pays for starting it; and its
// failed extraction of a missing archive is the idle process of the memory
// figures.
#include <stdio.h>
#include <string.h>

#include "7zCrc.h"
#include "benchutil.h"
#include "extractarchive.h"

int main(int argc, char** argv) {
    if (bench::HoldIfAsked(argc, argv)) return 0;
    if (argc != 3) {
        fprintf(stderr, "usage: extract_bench <archive> <destination\\>\n");
        return 2;
    }
    CrcGenerateTable();
    return ExtractArchive(argv[1], argv[2]) ? 0 : 1;
}
