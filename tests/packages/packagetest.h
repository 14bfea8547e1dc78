// What the package tests share: the packages Debian's 7-Zip made for them
// (make_fixtures.sh) and a fixture that leaves no package registered.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <new>
#include <string>

#include "7zCrc.h"
#include "assertreports.h"
#include "gtest/gtest.h"
#include "responder.h"
#include "tarnkellib/misc/fileaccess.h"
#include "tarnkellib/misc/packages.h"

namespace packagetest {

// A package of the fixture directory, as a Windows path.
inline std::string Fixture(const char* name) {
    const char* dir = getenv("PACKAGE_FIXTURES");
    std::string path = std::string("Z:") + (dir ? dir : "") + "/" + name;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

inline std::string Text(const uint8_t* data, uint32_t size) {
    return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string("<null>");
}

// The size of a package's block once decoded.
inline size_t FolderSize(const tarnkellib::package* p, UInt32 folder) {
    return static_cast<size_t>(SzAr_GetFolderUnpackSize(&p->db.db, folder));
}

// The reader's memory as a test sets it up: asks of one size counted; memory
// run out (std::bad_alloc) for one size, for every size, above a size, or
// for the ask that follows one of the counted size; and the blocks still
// held counted. Restored when it goes.
struct ReaderMemory {
    static const size_t kEverySize = static_cast<size_t>(-1);
    static inline size_t watched;
    static inline int count;
    static inline size_t exhausted;
    static inline size_t largest;  // what one ask can get at most
    static inline bool failAfterWatched;
    static inline bool failNext;
    static inline long held;

    static void* Allocate(ISzAllocPtr, size_t size) {
        if (failNext) {
            failNext = false;
            throw std::bad_alloc();
        }
        if (size == watched) {
            ++count;
            failNext = failAfterWatched;
        }
        if (size == exhausted || exhausted == kEverySize || size > largest) throw std::bad_alloc();
        void* block = ::operator new(size);
        ++held;
        return block;
    }
    static void Free(ISzAllocPtr, void* address) {
        if (address != NULL) --held;
        ::operator delete(address);
    }

    ReaderMemory(size_t watchedSize, size_t exhaustedSize, size_t largestSize = kEverySize)
        : saved_(tarnkellib::PackageAllocator) {
        watched = watchedSize;
        count = 0;
        exhausted = exhaustedSize;
        largest = largestSize;
        failAfterWatched = false;
        failNext = false;
        held = 0;
        tarnkellib::PackageAllocator.Alloc = Allocate;
        tarnkellib::PackageAllocator.Free = Free;
    }
    ~ReaderMemory() { tarnkellib::PackageAllocator = saved_; }
    ReaderMemory(const ReaderMemory&) = delete;
    ReaderMemory& operator=(const ReaderMemory&) = delete;

private:
    ISzAlloc saved_;
};

// Reports are collected without boxes; whatever a test registers or holds is
// given back after it.
class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CrcGenerateTable(); }
    void SetUp() override { testsupport::CaptureReports(); }
    void TearDown() override {
        if (tarnkellib::WholeDiskFileLocked) tarnkellib::ReleaseFile(tarnkellib::WholeDiskFileLocked);
        tarnkellib::UnregisterPackages();
        EXPECT_TRUE(tarnkellib::PackageEntries.empty());
    }

    // A fresh directory of the test's own in dir_, made the working directory
    // when `enter`: package names are relative, and no disk file of theirs is
    // there unless the test puts one there.
    void MakeWorkDir(const char* prefix, bool enter) {
        dir_ = testsupport::MakeTempDir(prefix);
        ASSERT_FALSE(dir_.empty());
        if (enter) {
            ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
        }
    }

    // Writes a package of the test's own into dir_ and registers it.
    bool RegisterBytes(const char* name, const std::string& bytes) {
        const std::string path = dir_ + name;
        EXPECT_TRUE(testsupport::WriteFileBytes(path, bytes));
        return tarnkellib::RegisterPackage(path.c_str());
    }

    std::string dir_;
};

}  // namespace packagetest
