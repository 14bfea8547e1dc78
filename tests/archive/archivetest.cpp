/*
 * Gives the archive tests what they share: one-time setup of the archive library, repeatable
 * sample contents, conversions between code pages and UTF-16, and removal of a directory tree.
 * Sample files use these to build sources, expectations and output directories.
 */
#include "archivetest.h"

#include "7zCrc.h"
#include "linkcodecs.h"

namespace archivetest {

void PrepareArchiveLibrary() {
    // Static, so the CRC tables and codec links are set up once per process, however many fixtures
    // call this.
    static bool prepared = false;
    if (prepared) return;
    CrcGenerateTable();
    LinkCodecsAndFormats();
    prepared = true;
}

std::string SampleBytes(size_t size, unsigned seed) {
    std::string out;
    out.reserve(size);
    // The same seed always gives the same bytes. Each run is 16 to 215 bytes of zeros, a 0..63
    // ramp, or random bytes, so the data is partly compressible.
    unsigned state = seed * 2654435761u + 1;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        const unsigned kind = (state >> 16) % 3;
        const size_t run = 16 + (state >> 20) % 200;
        for (size_t i = 0; i < run && out.size() < size; ++i) {
            if (kind == 0) {
                out.push_back(0);
            } else if (kind == 1) {
                out.push_back(static_cast<char>(i & 0x3F));
            } else {
                state = state * 1103515245u + 12345u;
                out.push_back(static_cast<char>(state >> 24));
            }
        }
    }
    return out;
}

std::wstring Decode(const std::string& text, UINT codePage) {
    if (text.empty()) return std::wstring();
    // The first call measures the result and the second fills it. Empty text returns early because
    // a zero length makes the call fail.
    int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), NULL, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), NULL, 0, NULL, NULL);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, NULL, NULL);
    return out;
}

bool RemoveTree(const std::string& dir) {
    std::string base = dir;
    if (!base.empty() && base.back() != '\\') base += '\\';
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA((base + "*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = found.cFileName;
            if (name == "." || name == "..") continue;
            const std::string path = base + name;
            // Contents go first, since RemoveDirectoryA removes only an empty directory.
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    // A directory that is already gone also counts as success.
    return RemoveDirectoryA(base.c_str()) || GetFileAttributesA(base.c_str()) == INVALID_FILE_ATTRIBUTES;
}

}  // namespace archivetest
