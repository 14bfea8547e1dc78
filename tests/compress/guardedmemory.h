// Memory that ends in a no-access page, for checking that code reads no
// further than the input it is given.
#pragma once

#include <stddef.h>

#include <vector>

namespace compresstest {

// Committed memory whose last byte is followed by a no-access page, so that
// a read past the end of what is placed there faults at once.
class GuardedMemory {
public:
    explicit GuardedMemory(size_t capacity);
    ~GuardedMemory();
    GuardedMemory(const GuardedMemory&) = delete;
    GuardedMemory& operator=(const GuardedMemory&) = delete;

    // Copies `bytes` so that they end exactly at the guard page; NULL when
    // they do not fit.
    const unsigned char* Place(const std::vector<unsigned char>& bytes);
    bool Valid() const { return base_ != NULL; }

private:
    unsigned char* base_ = NULL;
    size_t committed_ = 0;
    size_t page_ = 0;
};

// Under Wine a program that has run a thread and then crashes ends with exit
// code 0, which a test run takes for success. After this call a fault ends
// the program with code 3 instead, saying what happened and naming
// `CrashContext` (the case being run, set by the test); a read in the guard
// page of a GuardedMemory says so. Calling it again does nothing.
void EndProgramOnCrash();
extern const char* volatile CrashContext;

}  // namespace compresstest
