// Extracts one archive with ExtractArchive, as the update does, for
// bench/extract/run.sh to time. Usage: extract_bench <archive> <destination\>
// Exit code 0 when the extraction succeeded, 1 when not, 2 on bad usage.
// extract_bench --hold waits until its input ends: it keeps the prefix's Wine
// server up between timed runs, so that no run pays for starting it.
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
