// The package benchmarks' program, for bench/packages/run.sh.
//   packages_bench find <package>  times FindPackageEntry over the package's
//       entries, hits and misses, against std::lower_bound with the same
//       _stricmp comparison over the same sorted names, without the profiler
//       and with its zone recording; prints the lower ratio.
//   packages_bench load <package>  loads every file of the package through
//       LoadFile and ReleaseFile, in the archive's order, for run.sh to time.
//   packages_bench --hold          waits until its input ends (keeps the Wine
//       server up between timed runs).
// Exit code 0 on success, 1 when the package did not register or a file did
// not load, 2 on bad usage.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "benchutil.h"
#include "tarnkellib/misc/fileaccess.h"
#include "tarnkellib/misc/packages.h"
#include "tarnkellib/misc/prof.h"

using namespace tarnkellib;

namespace {

const double kLookupTarget = 0.8;

bool ByName(const char* a, const char* b) { return _stricmp(a, b) < 0; }

// Names of the package's entries: half of them as stored with letters of
// another case, half not there at all (a byte put into a stored name).
std::vector<std::string> Queries(size_t count) {
    std::mt19937 random(1);
    std::vector<std::string> queries;
    for (size_t i = 0; i < count; ++i) {
        std::string name = PackageEntries[random() % PackageEntries.size()]->Filename;
        if (i % 2 == 0) {
            for (char& c : name)
                if (random() % 2) c = static_cast<char>(isupper(static_cast<unsigned char>(c)) ? tolower(c) : toupper(c));
        } else {
            name.insert(random() % (name.size() + 1), 1, '#');
        }
        queries.push_back(name);
    }
    return queries;
}

struct Rates {
    double reference;
    double ours;
};

// Medians of 7 rounds, each timing the reference and then ours over every
// name asked; false when the two found different names.
bool TimeLookups(const std::vector<const char*>& names, const std::vector<const char*>& asked, Rates* rates) {
    std::vector<double> reference, ours;
    size_t referenceHits = 0, ourHits = 0;
    for (int round = 0; round < 7; ++round) {
        double start = bench::NowSeconds();
        referenceHits = 0;
        for (const char* q : asked) {
            std::vector<const char*>::const_iterator at = std::lower_bound(names.begin(), names.end(), q, ByName);
            if (at != names.end() && _stricmp(*at, q) == 0) ++referenceHits;
        }
        reference.push_back(asked.size() / (bench::NowSeconds() - start));

        start = bench::NowSeconds();
        ourHits = 0;
        for (const char* q : asked)
            if (FindPackageEntry(q) != NULL) ++ourHits;
        ours.push_back(asked.size() / (bench::NowSeconds() - start));
    }
    if (ourHits != referenceHits || ourHits != asked.size() / 2) {
        printf("hits differ: reference %u, FindPackageEntry %u of %u asked\n", unsigned(referenceHits),
               unsigned(ourHits), unsigned(asked.size()));
        return false;
    }
    rates->reference = bench::Median(reference);
    rates->ours = bench::Median(ours);
    return true;
}

int Find(const char* path) {
    if (!RegisterPackage(path)) return 1;
    std::vector<const char*> names;
    for (const package_entry* e : PackageEntries) names.push_back(e->Filename);
    const std::vector<std::string> queries = Queries(200000);
    std::vector<const char*> asked;
    for (const std::string& q : queries) asked.push_back(q.c_str());

    // Without the profiler, and then with it recording this thread, where
    // each lookup enters and leaves its zone.
    Rates idle, recording;
    if (!TimeLookups(names, asked, &idle)) return 1;
    Prof_init();
    if (!TimeLookups(names, asked, &recording)) return 1;

    printf("%u entries, %u names asked (half of them there), median of 7 rounds each:\n",
           unsigned(PackageEntries.size()), unsigned(asked.size()));
    printf("  reference std::lower_bound:        %.0f lookups/s\n", idle.reference);
    printf("  FindPackageEntry:                  %.0f lookups/s (ratio %.2f)\n", idle.ours, idle.ours / idle.reference);
    printf("  reference, profiler recording:     %.0f lookups/s\n", recording.reference);
    printf("  FindPackageEntry, zone recording:  %.0f lookups/s (ratio %.2f)\n", recording.ours,
           recording.ours / recording.reference);
    const double ratio = std::min(idle.ours / idle.reference, recording.ours / recording.reference);
    printf("ratio=%.2f target>=%.2f\n", ratio, kLookupTarget);
    return 0;
}

int Load(const char* path) {
    if (!RegisterPackage(path)) return 1;
    std::vector<const package_entry*> files;
    for (const package_entry* e : PackageEntries)
        if (e->Index != 0xFFFFFFFF) files.push_back(e);
    // In the archive's order, as its reference tests it.
    std::sort(files.begin(), files.end(),
              [](const package_entry* a, const package_entry* b) { return a->Index < b->Index; });
    unsigned long long total = 0;
    for (const package_entry* e : files) {
        uint32_t size = 0;
        uint8_t* data = LoadFile(e->Filename, &size);
        if (data == NULL) {
            printf("%s did not load\n", e->Filename);
            return 1;
        }
        total += size;
        ReleaseFile(data);
    }
    printf("%u files, %llu bytes\n", unsigned(files.size()), total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::HoldIfAsked(argc, argv)) return 0;
    if (argc == 3 && strcmp(argv[1], "find") == 0) return Find(argv[2]);
    if (argc == 3 && strcmp(argv[1], "load") == 0) return Load(argv[2]);
    fprintf(stderr, "usage: packages_bench find|load <package> | --hold\n");
    return 2;
}
