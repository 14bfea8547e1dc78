// Compress and Decompress from file to file, as the SDK's reference program
// for LZMA-alone (LzmaUtil) works, so that run.sh can time both alike.
//
//   compress_bench e <method> <input> <output>   Compress the whole file
//   compress_bench d <input> <output>            Decompress it
//   compress_bench --hold                        wait until stdin ends (keeps
//       the prefix's Wine server up between timed runs)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "benchutil.h"
#include "tarnkellib/misc/compress.h"

namespace {

bool ReadWhole(const char* path, std::vector<unsigned char>& data) {
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    data.resize(size > 0 ? (size_t)size : 0);
    const bool read = data.empty() || fread(data.data(), 1, data.size(), f) == data.size();
    fclose(f);
    return read;
}

bool WriteWhole(const char* path, const std::vector<unsigned char>& data) {
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    const bool written = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::HoldIfAsked(argc, argv)) return 0;
    const bool encode = argc == 5 && strcmp(argv[1], "e") == 0;
    const bool decode = argc == 4 && strcmp(argv[1], "d") == 0;
    if (!encode && !decode) {
        fprintf(stderr, "usage: compress_bench e <method> <input> <output> | d <input> <output>\n");
        return 2;
    }
    const char* input = argv[argc - 2];
    const char* output = argv[argc - 1];
    std::vector<unsigned char> in, out;
    if (!ReadWhole(input, in)) {
        fprintf(stderr, "cannot read %s\n", input);
        return 1;
    }
    const double start = bench::NowSeconds();
    const bool done = encode ? tarnkellib::Compress(out, in.data(), (uint32_t)in.size(), atoi(argv[2]))
                             : tarnkellib::Decompress(out, in.data(), (uint32_t)in.size());
    const double seconds = bench::NowSeconds() - start;
    if (!done) {
        fprintf(stderr, "%s failed\n", encode ? "Compress" : "Decompress");
        return 1;
    }
    if (!WriteWhole(output, out)) {
        fprintf(stderr, "cannot write %s\n", output);
        return 1;
    }
    printf("call_seconds=%.3f\n", seconds);
    return 0;
}
