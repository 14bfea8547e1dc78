// What the package tests share: the packages Debian's 7-Zip made for them
// (make_fixtures.sh) and a fixture that leaves no package registered.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "7zCrc.h"
#include "assertreports.h"
#include "gtest/gtest.h"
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
};

}  // namespace packagetest
