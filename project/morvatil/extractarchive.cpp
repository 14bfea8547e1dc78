#include "extractarchive.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "7z.h"
#include "7zFile.h"
#include "tarnkellib/misc/archivereader.h"
#include "tarnkellib/misc/asserthandler.h"

namespace {

const char kUpdateCaption[] = "Morvatil Update";

// The decoders ask the look stream for up to 256 KiB at a time; a buffer of
// that size answers each ask with one read of the archive.
const size_t kLookBufferSize = static_cast<size_t>(1) << 18;

const UInt32 kNoBlock = 0xFFFFFFFF;

void* AllocBlock(ISzAllocPtr, size_t size) { return malloc(size); }
void FreeBlock(ISzAllocPtr, void* address) { free(address); }
const ISzAlloc kGeneralAllocator = {AllocBlock, FreeBlock};

// What the extraction needs of one item's record.
struct FileItem {
    bool IsDir;
    bool AttribDefined;
    UInt32 Attrib;
};

FileItem ItemAt(const CSzArEx* db, UInt32 index) {
    FileItem item;
    item.IsDir = SzArEx_IsDir(db, index);
    item.AttribDefined = SzBitWithVals_Check(&db->Attribs, index);
    item.Attrib = item.AttribDefined ? db->Attribs.Vals[index] : 0;
    return item;
}

// One "Morvatil Update" box naming what is skipped. The box is an ANSI one:
// the name goes through the ANSI code page, and characters it lacks show as
// '?'. The text is cut to what its buffer holds.
void ShowSkipped(const UInt16* what) {
    const LPCWSTR wide = reinterpret_cast<LPCWSTR>(what);
    std::string narrow;
    const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, -1, NULL, 0, NULL, NULL);
    if (bytes > 0) {
        narrow.resize(bytes);
        WideCharToMultiByte(CP_ACP, 0, wide, -1, &narrow[0], bytes, NULL, NULL);
        narrow.resize(strlen(narrow.c_str()));
    }
    char text[512];
    snprintf(text, sizeof text, "Can't extract %s!\n\nSkipping.", narrow.c_str());
    text[sizeof text - 1] = 0;
    MessageBoxA(NULL, text, kUpdateCaption, MB_OK | MB_SYSTEMMODAL);
}

bool SameAsciiNoCase(const UInt16* part, size_t length, const char* word) {
    for (size_t i = 0; i < length; ++i) {
        if (word[i] == 0) return false;
        UInt16 c = part[i];
        if (c >= 'a' && c <= 'z') c = static_cast<UInt16>(c - 'a' + 'A');
        if (c != static_cast<unsigned char>(word[i])) return false;
    }
    return word[length] == 0;
}

// Windows opens these names as devices in every directory, whatever
// extension follows them.
bool IsDeviceName(const UInt16* part, size_t length) {
    size_t n = 0;
    while (n < length && part[n] != '.') ++n;
    while (n > 0 && part[n - 1] == ' ') --n;
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : kDevices)
        if (SameAsciiNoCase(part, n, device)) return true;
    if (n == 4 && part[3] >= '1' && part[3] <= '9')
        return SameAsciiNoCase(part, 3, "COM") || SameAsciiNoCase(part, 3, "LPT");
    return false;
}

// One path component, between separators. Windows drops trailing dots and
// spaces from a component, so one made of nothing else may stand for "..";
// only "." itself is harmless.
bool IsPlainPart(const UInt16* part, size_t length) {
    if (length == 0) return true;
    size_t i = 0;
    while (i < length && (part[i] == '.' || part[i] == ' ')) ++i;
    if (i == length) return length == 1 && part[0] == '.';
    return !IsDeviceName(part, length);
}

// An archive is data from outside: an item name is written under the
// destination only when it cannot lead anywhere else. Both slashes count,
// as the file functions take either.
bool StaysInsideDestination(const UInt16* name) {
    if (name[0] == '/' || name[0] == '\\') return false;  // rooted, UNC or device path
    const UInt16* part = name;
    for (const UInt16* p = name;; ++p) {
        if (*p == ':') return false;  // a drive, or a stream of another file
        if (*p == '/' || *p == '\\' || *p == 0) {
            if (!IsPlainPart(part, static_cast<size_t>(p - part))) return false;
            if (*p == 0) return true;
            part = p + 1;
        }
    }
}

// Creates every directory along `path`, turning its forward slashes into
// backslashes on the way. An existing directory is no error, and a missing
// one shows up when the file is created.
void CreateDirectoriesAlong(UInt16* path) {
    for (UInt16* p = path; *p != 0; ++p) {
        if (*p != '/') continue;
        *p = 0;
        CreateDirectoryW(reinterpret_cast<LPCWSTR>(path), NULL);
        *p = '\\';
    }
}

// Extracts every item of an opened archive; `prefix` holds `prefixUnits`
// units without a terminator. Returns the result of the last item that
// decides it.
SRes ExtractItems(const CSzArEx* db, ILookInStreamPtr stream, const WCHAR* prefix, size_t prefixUnits,
                  ISzAllocPtr alloc) {
    SRes res = SZ_OK;

    // The prefix followed by the current item's name; it only grows.
    UInt16* name = NULL;
    size_t nameCapacity = 0;

    // The decoded block, kept while consecutive items lie in it.
    UInt32 blockIndex = kNoBlock;
    Byte* outBuffer = NULL;
    size_t outBufferSize = 0;

    for (UInt32 i = 0; i < db->NumFiles; ++i) {
        size_t offset = 0;
        size_t outSizeProcessed = 0;
        const FileItem item = ItemAt(db, i);
        const FileItem* f = &item;
        ASSERT(!f->IsDir);

        const size_t nameUnits = SzArEx_GetFileNameUtf16(db, i, NULL);
        if (nameUnits > SIZE_MAX / sizeof(UInt16) - prefixUnits) {
            res = SZ_ERROR_MEM;
            break;
        }
        if (prefixUnits + nameUnits > nameCapacity) {
            ISzAlloc_Free(alloc, name);
            nameCapacity = prefixUnits + nameUnits;
            name = static_cast<UInt16*>(ISzAlloc_Alloc(alloc, nameCapacity * sizeof(UInt16)));
            if (name == NULL) {
                nameCapacity = 0;
                res = SZ_ERROR_MEM;
                break;
            }
        }
        memcpy(name, prefix, prefixUnits * sizeof(UInt16));
        UInt16* const stored = name + prefixUnits;
        SzArEx_GetFileNameUtf16(db, i, stored);

        if (!StaysInsideDestination(stored)) {
            // Skipped like an item that fails to decode, and counted as one.
            ShowSkipped(stored);
            res = SZ_ERROR_ARCHIVE;
            continue;
        }

        if (!f->IsDir) {
            res = tarnkellib::ExtractThroughCache(db, stream, i, &blockIndex, &outBuffer, &outBufferSize, &offset,
                                                  &outSizeProcessed, alloc);
            if (res != SZ_OK) {
                ShowSkipped(stored);
                continue;
            }
        }

        CreateDirectoriesAlong(name);
        const LPCWSTR path = reinterpret_cast<LPCWSTR>(name);
        if (f->IsDir) {
            CreateDirectoryW(path, NULL);
            continue;
        }

        CSzFile out;
        if (OutFile_OpenW(&out, path) != 0) {
            ShowSkipped(name);
            continue;
        }
        size_t written = outSizeProcessed;
        const WRes writeResult = File_Write(&out, outBuffer + offset, &written);
        const WRes closeResult = File_Close(&out);
        if (writeResult != 0 || written != outSizeProcessed || closeResult != 0) {
            res = SZ_ERROR_FAIL;
            break;
        }
        if (f->AttribDefined) SetFileAttributesW(path, f->Attrib);
    }

    ISzAlloc_Free(alloc, outBuffer);
    ISzAlloc_Free(alloc, name);
    return res;
}

}  // namespace

bool ExtractArchive(const char* ArchivePathname, const char* DestinationDir) {
    return ExtractArchiveWith(ArchivePathname, DestinationDir, &kGeneralAllocator);
}

bool ExtractArchiveWith(const char* ArchivePathname, const char* DestinationDir, const ISzAlloc* alloc) {
    ASSERT(ArchivePathname && DestinationDir);
    if (!ArchivePathname || !DestinationDir) return false;
    // The caller's paths come from buffers of MAX_PATH bytes; a longer one is
    // not an install directory, and nothing is written for it.
    ASSERT(strlen(DestinationDir) < MAX_PATH);
    if (strlen(DestinationDir) >= MAX_PATH) return false;

    // The prefix is an ANSI path from the system's ANSI functions; widening it
    // through the same code page names the same directory to the wide ones.
    WCHAR prefix[MAX_PATH];
    const int prefixWithTerminator =
        MultiByteToWideChar(AreFileApisANSI() ? CP_ACP : CP_OEMCP, MB_ERR_INVALID_CHARS, DestinationDir, -1,
                            prefix, MAX_PATH);
    ASSERT(prefixWithTerminator > 0);
    if (prefixWithTerminator <= 0) return false;
    const size_t prefixUnits = static_cast<size_t>(prefixWithTerminator) - 1;

    Byte* const lookBuffer = static_cast<Byte*>(ISzAlloc_Alloc(alloc, kLookBufferSize));
    if (lookBuffer == NULL) return false;
    CFileInStream archiveStream;
    CLookToRead2 lookStream;
    if (!tarnkellib::OpenLookStream(ArchivePathname, &archiveStream, &lookStream, lookBuffer, kLookBufferSize)) {
        ISzAlloc_Free(alloc, lookBuffer);
        return false;
    }

    CSzArEx db;
    SzArEx_Init(&db);
    SRes res = SzArEx_Open(&db, &lookStream.vt, alloc, alloc);
    if (res == SZ_OK) res = ExtractItems(&db, &lookStream.vt, prefix, prefixUnits, alloc);

    SzArEx_Free(&db, alloc);
    ISzAlloc_Free(alloc, lookBuffer);
    File_Close(&archiveStream.file);
    return res == SZ_OK;
}
