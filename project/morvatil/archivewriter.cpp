#include "archivewriter.h"

#include "archiveupdate.h"

#include "Common/ComTry.h"
#include "Common/IntToString.h"
#include "Common/StringConvert.h"
#include "Windows/FileDir.h"
#include "Windows/FileFind.h"
#include "Windows/FileIO.h"
#include "Windows/PropVariant.h"
#include "7zip/Common/FileStreams.h"
#include "7zip/PropID.h"

#include <string.h>

#include "sdkguids.h"
#include "tarnkellib/misc/asserthandler.h"

STDAPI CreateArchiver(const GUID* clsid, const GUID* iid, void** outObject);

using namespace NWindows;

// ---------------------------------------------------------------- OutBuffer

// Positions are kept within what a signed seek offset can reach, so that
// Position + a 32-bit size never wraps.
static const UInt64 kMaxPosition = (UInt64)0x7FFFFFFFFFFFFFFF;

Z7_COM7F_IMF(OutBuffer::Write(const void* data, UInt32 size, UInt32* processedSize)) {
    if (processedSize) *processedSize = 0;
    std::vector<unsigned char>& target = *Target;
    const UInt64 end = Position + size;
    // The vector's size is 32-bit here: a write that cannot land in it fails
    // whole, and the handler gives up the archive instead of losing bytes.
    if (end > (UInt64)target.max_size()) return E_OUTOFMEMORY;
    if (end > target.size()) {
        // The handler may write from its own threads, where nothing would
        // catch the allocation failure; it is answered as a result instead.
        try {
            target.resize((size_t)end);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    if (size != 0) memcpy(&target[(size_t)Position], data, size);
    Position = end;
    if (processedSize) *processedSize = size;
    return S_OK;
}

Z7_COM7F_IMF(OutBuffer::Seek(Int64 offset, UInt32 seekOrigin, UInt64* newPosition)) {
    UInt64 base;
    switch (seekOrigin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = Position; break;
    case STREAM_SEEK_END: base = Target->size(); break;
    default:
        ASSERT(!"error");
        if (newPosition) *newPosition = Position;
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT result = S_OK;
    if (offset < 0 && (UInt64)-(offset + 1) >= base)
        result = HRESULT_WIN32_ERROR_NEGATIVE_SEEK;
    else if (offset > 0 && (UInt64)offset > kMaxPosition - base)
        result = E_INVALIDARG;
    else
        Position = base + (UInt64)offset;
    if (newPosition) *newPosition = Position;
    return result;
}

// Sets the vector's size as a file's end would be set; the position stays.
Z7_COM7F_IMF(OutBuffer::SetSize(UInt64 newSize)) {
    if (newSize > (UInt64)Target->max_size()) return E_OUTOFMEMORY;
    try {
        Target->resize((size_t)newSize);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// ------------------------------------------------------------- file tails

// The tail of a file as one stream: the note, then the file from where it
// was cut, and no more of it than was announced, so that a file that grows
// while it is packed does not make its item longer than its bound.
struct CTailStream Z7_final : public ISequentialInStream, public CMyUnknownImp {
    Z7_COM_UNKNOWN_IMP_1(ISequentialInStream)
    Z7_IFACE_COM7_IMP(ISequentialInStream)

public:
    CTailStream(const AString& note, ISequentialInStream* file, UInt64 length)
        : Note(note), NoteSent(0), File(file), Remaining(length) {}

private:
    AString Note;
    unsigned NoteSent;
    CMyComPtr<ISequentialInStream> File;
    UInt64 Remaining;
};

Z7_COM7F_IMF(CTailStream::Read(void* data, UInt32 size, UInt32* processedSize)) {
    if (processedSize) *processedSize = 0;
    if (NoteSent < Note.Len()) {
        const UInt32 n = MyMin(size, (UInt32)(Note.Len() - NoteSent));
        memcpy(data, Note.Ptr() + NoteSent, n);
        NoteSent += n;
        if (processedSize) *processedSize = n;
        return S_OK;
    }
    if (size > Remaining) size = (UInt32)Remaining;
    if (size == 0) return S_OK;
    UInt32 got = 0;
    const HRESULT result = File->Read(data, size, &got);
    Remaining -= got;
    if (processedSize) *processedSize = got;
    return result;
}

// How far past the cut a line start is looked for. A tail whose first line
// runs on longer than this starts where the bound put it, mid-line.
static const UInt32 kLineSearch = 64 << 10;

// The most continuation bytes a UTF-8 character has. Text that is no UTF-8
// may be all such bytes; the cut moves no further than this through it.
static const UInt32 kMaxContinuation = 3;

// Where the tail of a file of `size` bytes starts when no more than
// `maxBytes` of it are packed: at the first line that starts in those bytes,
// or, with none near the cut, at the first character that starts there, so
// that the game's UTF-8 text is not cut inside a character.
static UInt64 TailStart(const FString& path, UInt64 size, UInt64 maxBytes) {
    const UInt64 cut = size - maxBytes;
    NFile::NIO::CInFile file;
    UInt64 position = 0;
    // From the byte before the cut: a line may start right at the cut.
    if (!file.OpenShared(path, true) || !file.Seek(cut - 1, position)) return cut;
    std::vector<unsigned char> window(kLineSearch);
    UInt32 got = 0;
    if (!file.Read(window.data(), kLineSearch, got)) return cut;
    const unsigned char* lineEnd = static_cast<const unsigned char*>(memchr(window.data(), '\n', got));
    if (lineEnd != NULL) {
        const UInt64 lineStart = position + (UInt64)(lineEnd - window.data()) + 1;
        if (lineStart < size) return lineStart;
    }
    // The window starts one byte before the cut.
    UInt32 skipped = 0;
    while (skipped < kMaxContinuation && 1 + skipped < got && (window[1 + skipped] & 0xC0) == 0x80) ++skipped;
    return cut + skipped < size ? cut + skipped : cut;
}

// The line packed in place of what was left out, in the line ends of a log
// the game's text went into.
static AString CutNote(UInt64 leftOut, UInt64 kept) {
    char number[32];
    AString note("[MorvatilHelper: the first ");
    ConvertUInt64ToString(leftOut, number);
    note += number;
    note += " bytes of this file were left out; its last ";
    ConvertUInt64ToString(kept, number);
    note += number;
    note += " bytes follow]\r\n";
    return note;
}

// --------------------------------------------------------- update callback

Z7_COM7F_IMF(CArchiveUpdateCallback::SetTotal(UInt64)) {
    return S_OK;
}

Z7_COM7F_IMF(CArchiveUpdateCallback::SetCompleted(const UInt64*)) {
    return S_OK;
}

Z7_COM7F_IMF(CArchiveUpdateCallback::GetUpdateItemInfo(UInt32, Int32* newData, Int32* newProps,
                                                       UInt32* indexInArchive)) {
    if (newData) *newData = 1;
    if (newProps) *newProps = 1;
    if (indexInArchive) *indexInArchive = (UInt32)(Int32)-1;
    return S_OK;
}

Z7_COM7F_IMF(CArchiveUpdateCallback::GetProperty(UInt32 index, PROPID propID, PROPVARIANT* value)) {
    COM_TRY_BEGIN
    NCOM::CPropVariant prop;
    if (propID == kpidIsAnti) {
        prop = false;
    } else {
        if (index >= ItemList.Size()) return E_INVALIDARG;
        const CUpdateItem& item = ItemList[index];
        switch (propID) {
        case kpidPath: prop = item.Name; break;
        case kpidIsDir: prop = item.IsDir(); break;
        case kpidSize: prop = item.Size; break;
        case kpidAttrib: prop = item.Attrib; break;
        case kpidCTime: prop = item.CTime; break;
        case kpidATime: prop = item.ATime; break;
        case kpidMTime: prop = item.MTime; break;
        default: break;
        }
    }
    return prop.Detach(value);
    COM_TRY_END
}

Z7_COM7F_IMF(CArchiveUpdateCallback::GetStream(UInt32 index, ISequentialInStream** inStream)) {
    COM_TRY_BEGIN
    if (index >= ItemList.Size()) return E_INVALIDARG;
    const CUpdateItem& item = ItemList[index];
    if (item.IsDir()) return S_OK;

    CInFileStream* fileSpec = new CInFileStream;
    CMyComPtr<ISequentialInStream> file(fileSpec);
    const UString path = PathPrefix + item.FullPath;
    // Another process may still be writing the file (the game's log); its
    // contents so far are what we want.
    bool opened = fileSpec->OpenShared(us2fs(path), true);
    if (opened && item.LeftOut != 0) {
        IInStream* seekable = fileSpec;
        opened = seekable->Seek((Int64)item.LeftOut, STREAM_SEEK_SET, NULL) == S_OK;
    }
    if (!opened) {
        const DWORD error = GetLastError();
        FailedErrors.Add((HRESULT)error);
        FailedPaths.Add(path);
        return S_FALSE;
    }
    if (item.LeftOut == 0 && item.Note.IsEmpty()) {
        *inStream = file.Detach();
        return S_OK;
    }
    CMyComPtr<ISequentialInStream> tail(new CTailStream(item.Note, file, item.Size - item.Note.Len()));
    *inStream = tail.Detach();
    return S_OK;
    COM_TRY_END
}

Z7_COM7F_IMF(CArchiveUpdateCallback::SetOperationResult(Int32)) {
    return S_OK;
}

Z7_COM7F_IMF(CArchiveUpdateCallback::GetVolumeSize(UInt32 index, UInt64* size)) {
    if (VolumeSizeList.IsEmpty()) return S_FALSE;
    if (index >= VolumeSizeList.Size()) index = VolumeSizeList.Size() - 1;
    *size = VolumeSizeList[index];
    return S_OK;
}

Z7_COM7F_IMF(CArchiveUpdateCallback::GetVolumeStream(UInt32 index, ISequentialOutStream** volumeStream)) {
    COM_TRY_BEGIN
    wchar_t digits[32];
    ConvertUInt64ToString((UInt64)index + 1, digits);
    UString number(digits);
    while (number.Len() < 2) number.InsertAtFront(L'0');
    UString name = VolumeBase;
    name.Add_Dot();
    name += number;
    name += VolumeSuffix;

    COutFileStream* fileSpec = new COutFileStream;
    CMyComPtr<ISequentialOutStream> file(fileSpec);
    if (!fileSpec->Create_NEW(us2fs(name))) {
        // A bare system error code would read as success to the handler.
        const DWORD error = GetLastError();
        return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    *volumeStream = file.Detach();
    return S_OK;
    COM_TRY_END
}

// The last path component, where a wildcard would make find-first-file
// answer with some other file.
static bool NameHasWildcard(const UString& path) {
    const int separator = path.ReverseFind_PathSepar();
    for (unsigned i = (unsigned)(separator + 1); i < path.Len(); ++i)
        if (path[i] == L'*' || path[i] == L'?') return true;
    return false;
}

unsigned CArchiveUpdateCallback::AddFiles(const char* const* Filenames, unsigned count,
                                          const unsigned long long* maxBytes) {
    FailedPaths.Clear();
    FailedErrors.Clear();
    for (unsigned i = 0; i < count; ++i) {
        const char* name = Filenames[i] ? Filenames[i] : "";
        const UString path = GetUnicodeString(name, CP_ACP);
        if (NameHasWildcard(path)) continue;
        NFile::NFind::CFileInfo found;
        if (!found.Find(us2fs(path))) continue;

        FString directory, bareName;
        NFile::NDir::GetFullPathAndSplit(us2fs(path), directory, bareName);
        // A drive root or a share has no name of its own to be stored under.
        if (bareName.IsEmpty()) continue;

        CUpdateItem item;
        item.Attrib = found.Attrib;
        item.Size = found.Size;
        item.CTime = found.CTime;
        item.ATime = found.ATime;
        item.MTime = found.MTime;
        item.FullPath = path;
        item.Name = fs2us(bareName);
        if (maxBytes && maxBytes[i] != kWholeFile && !item.IsDir() && item.Size > maxBytes[i]) {
            item.LeftOut = TailStart(us2fs(path), item.Size, maxBytes[i]);
            item.Note = CutNote(item.LeftOut, item.Size - item.LeftOut);
            item.Size = item.Note.Len() + (item.Size - item.LeftOut);
        }
        ItemList.Add(item);
    }
    return ItemList.Size();
}

// --------------------------------------------------------- CompressArchive

bool CompressArchive(std::vector<unsigned char>& data, const char* const* Filenames, unsigned count,
                     const unsigned long long* maxBytes) {
    // Running out of memory before the handler has started must not end the
    // crash report: the caller only learns that nothing was packed.
    try {
        CMyComPtr<IOutArchive> archive;
        if (CreateArchiver(&CLSID_CFormat7z, &IID_IOutArchive, (void**)&archive) != S_OK) return false;

        CArchiveUpdateCallback* callbackSpec = new CArchiveUpdateCallback;
        CMyComPtr<IArchiveUpdateCallback2> callback(callbackSpec);
        const unsigned numItems = callbackSpec->AddFiles(Filenames, count, maxBytes);
        if (numItems == 0) return false;

        CMyComPtr<IOutStream> out(new OutBuffer(&data));
        // No property is set: the handler's own defaults choose the method.
        const HRESULT result = archive->UpdateItems(out, numItems, callback);
        out.Release();
        callback.Release();
        archive.Release();
        return result == S_OK;
    } catch (...) {
        return false;
    }
}
