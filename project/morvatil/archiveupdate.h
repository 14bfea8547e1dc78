// What the 7z archive handler talks to while CompressArchive writes an
// archive: an output stream over the caller's byte vector and the update
// callback that serves the list of files. Only CompressArchive and its tests
// use them; the rest of the helper includes archivewriter.h.
#pragma once

#include "Common/Common.h"

#include <vector>

#include "Common/MyCom.h"
#include "Common/MyString.h"
#include "Common/MyVector.h"
#include "7zip/Archive/IArchive.h"
#include "7zip/IStream.h"

// An output stream over a byte vector it borrows. Writes land at `Position`
// and grow the vector as needed; a gap left by seeking past the end reads as
// zero bytes. Seeking never changes the vector's size.
struct OutBuffer Z7_final : public IOutStream, public CMyUnknownImp {
    Z7_COM_UNKNOWN_IMP_1(IOutStream)
    Z7_IFACE_COM7_IMP(ISequentialOutStream)
    Z7_IFACE_COM7_IMP(IOutStream)

public:
    UInt64 Position;
    std::vector<unsigned char>* Target;

    explicit OutBuffer(std::vector<unsigned char>* target) : Position(0), Target(target) {}
};

// One file to be packed.
struct CUpdateItem {
    UInt64 Size;  // what is packed: the note and the file from LeftOut on
    FILETIME CTime;
    FILETIME ATime;
    FILETIME MTime;
    UString Name;      // the bare file name: the item's path in the archive
    UString FullPath;  // the name as the caller gave it; opened when the data is wanted
    UInt32 Attrib;
    // A file packed as its tail: the bytes of its start left out, and the
    // line packed in their place that says so. Zero and empty for a whole file.
    UInt64 LeftOut = 0;
    AString Note;

    bool IsDir() const { return (Attrib & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// Serves a list of files to the archive handler, each as a new item with new
// data. Files that cannot be opened when their data is wanted are recorded in
// the two failure lists (same index) and archived without their contents.
class CArchiveUpdateCallback Z7_final : public IArchiveUpdateCallback2, public CMyUnknownImp {
    Z7_COM_UNKNOWN_IMP_1(IArchiveUpdateCallback2)
    Z7_IFACE_COM7_IMP(IProgress)
    Z7_IFACE_COM7_IMP(IArchiveUpdateCallback)
    Z7_IFACE_COM7_IMP(IArchiveUpdateCallback2)

public:
    // Volumes are never written here; the fields say what a volume would be.
    CRecordVector<UInt64> VolumeSizeList;
    UString VolumeBase;
    UString VolumeSuffix;
    UString PathPrefix;  // put in front of FullPath when a file is opened

    CObjectVector<CUpdateItem> ItemList;
    UStringVector FailedPaths;
    CRecordVector<HRESULT> FailedErrors;  // the system error code of each failed open

    // Looks up each name (ANSI code page) and appends an item for every one
    // found; returns the number of items in ItemList afterwards. A file
    // longer than its entry of `maxBytes` becomes the item of its tail.
    unsigned AddFiles(const char* const* Filenames, unsigned count, const unsigned long long* maxBytes = nullptr);
};
