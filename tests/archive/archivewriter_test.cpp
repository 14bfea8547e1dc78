// The archive writer's parts as the 7z handler sees them: the output stream
// over a byte vector, the update callback, and CompressArchive's answers when
// there is nothing to pack. Archives themselves are made and checked by an
// independent reader in archivesamples_test.
#include "archiveupdate.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "Windows/PropVariant.h"
#include "7zip/IPassword.h"
#include "7zip/PropID.h"
#include "archivetest.h"
#include "archivewriter.h"
#include "assertreports.h"
#include "gtest/gtest.h"
#include "responder.h"
#include "tarnkellib/misc/asserthandler.h"

using namespace archivetest;
using namespace testsupport;

namespace {

// Fixture for the writer's tests. SetUp prepares the library before any test creates a handler,
// routes assert reports to CaptureReports, and makes a fresh temp directory. TearDown sets
// AssertLogCallback back to NULL so no later test reports into this one's capture, then deletes
// the directory. Tests build their paths as dir_ + name, so the directory string must end in a
// separator.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        PrepareArchiveLibrary();
        CaptureReports();
        dir_ = MakeTempDir("archive");
        // An ASSERT inside SetUp ends this test before its body runs, so no test works with an
        // empty dir_ that would put files relative to the current directory.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        tarnkellib::AssertLogCallback = NULL;
        RemoveTree(dir_);
    }
    std::string dir_;
};

// Turns the vector into a string so EXPECT_EQ can compare it and print the bytes readably when it
// fails.
std::string Bytes(const std::vector<unsigned char>& v) {
    return std::string(v.begin(), v.end());
}

// ------------------------------------------------------------ OutBuffer

TEST_F(ArchiveTest, OutBufferWritesAndSeeksLikeAFileThatNeverLeavesItsVector) {
    // Runs one table of Write and Seek steps through OutBuffer. After every step, including failed
    // ones, it checks the HRESULT, the processed count or reported position, Position itself and
    // the vector's size. Worked trace: "abc" gives size 3 and position 3. Seeking END+10 gives
    // position 13 but the vector stays at 3. Writing "xyz" there zero-fills bytes 3..12 and ends
    // at size 16.
    enum Op { kWrite, kSeek };
    struct Step {
        const char* what;
        Op op;
        Int64 offset;     // seek
        UInt32 origin;    // seek
        std::string bytes;  // write
        HRESULT want;
        UInt64 wantPosition;
        size_t wantSize;
    };
    // k4G lies beyond any 32-bit size, and kMax is the largest Int64. Seeking to either is
    // allowed. Any write there, even of zero bytes, fails with E_OUTOFMEMORY and leaves position
    // and size alone. From kMax, seeking CUR+1 would overflow, so it answers E_INVALIDARG and the
    // position stays.
    const Int64 k4G = (Int64)1 << 32;
    const Int64 kMax = (Int64)0x7FFFFFFFFFFFFFFF;
    // Negative targets are refused and the position stays at 2. For example, CUR-3 from 2 gives
    // -1, and END-21 on a size of 20 gives -1. END-20 reaches exactly 0, which is accepted. A
    // zero-byte write at position 20 on a 16-byte vector still extends it to 20.
    const Step steps[] = {
        {"first write", kWrite, 0, 0, "abc", S_OK, 3, 3},
        {"10 past the end", kSeek, 10, STREAM_SEEK_END, "", S_OK, 13, 3},
        {"write after the gap", kWrite, 0, 0, "xyz", S_OK, 16, 16},
        {"end, offset 0", kSeek, 0, STREAM_SEEK_END, "", S_OK, 16, 16},
        {"origin 3", kSeek, 5, 3, "", STG_E_INVALIDFUNCTION, 16, 16},
        {"zero bytes at the end", kWrite, 0, 0, "", S_OK, 16, 16},
        {"past the end again", kSeek, 20, STREAM_SEEK_SET, "", S_OK, 20, 16},
        {"zero bytes past the end", kWrite, 0, 0, "", S_OK, 20, 20},
        {"back from current", kSeek, -19, STREAM_SEEK_CUR, "", S_OK, 1, 20},
        {"overwrite inside", kWrite, 0, 0, "Q", S_OK, 2, 20},
        {"before the start, current", kSeek, -3, STREAM_SEEK_CUR, "", HRESULT_WIN32_ERROR_NEGATIVE_SEEK, 2, 20},
        {"before the start, set", kSeek, -1, STREAM_SEEK_SET, "", HRESULT_WIN32_ERROR_NEGATIVE_SEEK, 2, 20},
        {"before the start, end", kSeek, -21, STREAM_SEEK_END, "", HRESULT_WIN32_ERROR_NEGATIVE_SEEK, 2, 20},
        {"exactly the start from the end", kSeek, -20, STREAM_SEEK_END, "", S_OK, 0, 20},
        {"4 GiB", kSeek, k4G, STREAM_SEEK_SET, "", S_OK, (UInt64)k4G, 20},
        {"write at 4 GiB", kWrite, 0, 0, "z", E_OUTOFMEMORY, (UInt64)k4G, 20},
        {"zero bytes at 4 GiB", kWrite, 0, 0, "", E_OUTOFMEMORY, (UInt64)k4G, 20},
        {"nearly 2 GiB", kSeek, 0x78000000, STREAM_SEEK_SET, "", S_OK, 0x78000000, 20},
        {"write that cannot be allocated", kWrite, 0, 0, "z", E_OUTOFMEMORY, 0x78000000, 20},
        {"largest position", kSeek, kMax, STREAM_SEEK_SET, "", S_OK, (UInt64)kMax, 20},
        {"one past the largest", kSeek, 1, STREAM_SEEK_CUR, "", E_INVALIDARG, (UInt64)kMax, 20},
        {"write at the largest", kWrite, 0, 0, "a", E_OUTOFMEMORY, (UInt64)kMax, 20},
    };

    // data is owned by the test and OutBuffer only points at it. Declaring it before stream means
    // it is destroyed after the stream releases.
    std::vector<unsigned char> data;
    // The raw pointer is kept so Position can be read. The CMyComPtr holds the only reference and
    // frees the object.
    OutBuffer* created = new OutBuffer(&data);
    CMyComPtr<IOutStream> stream(created);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.op == kWrite) {
            // 0xDEAD shows whether the call stored processed at all. A failed write must set it to
            // 0, not leave it untouched.
            UInt32 processed = 0xDEAD;
            EXPECT_EQ(s.want, stream->Write(s.bytes.data(), (UInt32)s.bytes.size(), &processed));
            EXPECT_EQ(s.want == S_OK ? s.bytes.size() : 0u, processed);
        } else {
            // A failed seek must still report a position, the unchanged one, so the sentinel must
            // always be overwritten.
            UInt64 reported = 0xDEAD;
            EXPECT_EQ(s.want, stream->Seek(s.offset, s.origin, &reported));
            EXPECT_EQ(s.wantPosition, reported);
        }
        EXPECT_EQ(s.wantPosition, created->Position);
        EXPECT_EQ(s.wantSize, data.size());
    }
    // Final bytes: "aQc", ten zeros from the gap 3..12, "xyz" at 13..15, then four zeros from the
    // zero-byte write at position 20.
    EXPECT_EQ(std::string("aQc") + std::string(10, '\0') + "xyz" + std::string(4, '\0'), Bytes(data));

    // The origin-3 seek is the one step that raises an assert report. Negative seeks, overflow and
    // out-of-memory answer with an HRESULT only.
    std::vector<std::string> reports = TakeReports();
    ASSERT_EQ(1u, reports.size()) << "only the unknown origin is reported";
    EXPECT_EQ(0u, reports[0].find(ReportOf("!\"error\""))) << reports[0];
}

// Write and Seek accept NULL for their out-parameters. SetSize is checked separately from the
// Write and Seek table.
TEST_F(ArchiveTest, OutBufferNullProcessedAndSetSize) {
    std::vector<unsigned char> data;
    OutBuffer* created = new OutBuffer(&data);
    CMyComPtr<IOutStream> stream(created);
    EXPECT_EQ(S_OK, stream->Write("abcdef", 6, NULL));
    EXPECT_EQ(S_OK, stream->Seek(2, STREAM_SEEK_SET, NULL));
    EXPECT_EQ(2u, created->Position);

    // SetSize sets the end as a file's would, leaving the position alone.
    EXPECT_EQ(S_OK, stream->SetSize(1));
    // Shrinking truncates the vector at once. The position, still 2, is then past the end, as a
    // file's may be.
    EXPECT_EQ("a", Bytes(data));
    EXPECT_EQ(S_OK, stream->SetSize(4));
    // Growing pads with zero bytes.
    EXPECT_EQ(std::string("a\0\0\0", 4), Bytes(data));
    EXPECT_EQ(2u, created->Position);
    // A size of 1 TiB cannot be allocated. The call fails and leaves the vector at its earlier 4
    // bytes.
    EXPECT_EQ(E_OUTOFMEMORY, stream->SetSize((UInt64)1 << 40));
    EXPECT_EQ(4u, data.size());
}

// ------------------------------------------------------- QueryInterface

TEST_F(ArchiveTest, EachObjectHandsOutOnlyItsOwnInterface) {
    // Each object must hand out only IUnknown and its own interface. For any other IID it must
    // refuse and null the output.
    std::vector<unsigned char> data;
    CMyComPtr<IOutStream> stream(new OutBuffer(&data));
    CMyComPtr<IArchiveUpdateCallback2> callback(new CArchiveUpdateCallback);
    struct Case {
        const char* what;
        IUnknown* object;
        const GUID* iid;
        bool handedOut;
    };
    const Case cases[] = {
        {"stream as IUnknown", stream, &IID_IUnknown, true},
        {"stream as IOutStream", stream, &IID_IOutStream, true},
        {"stream as IInStream", stream, &IID_IInStream, false},
        {"stream as IStreamSetRestriction", stream, &IID_IStreamSetRestriction, false},
        {"callback as IUnknown", callback, &IID_IUnknown, true},
        {"callback as IArchiveUpdateCallback2", callback, &IID_IArchiveUpdateCallback2, true},
        {"callback as IArchiveUpdateCallbackFile", callback, &IID_IArchiveUpdateCallbackFile, false},
        {"callback as ICryptoGetTextPassword2", callback, &IID_ICryptoGetTextPassword2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // out starts non-null, so a refusal is seen to write nullptr into it, as COM requires.
        void* out = &data;  // a stale value the call must not keep
        HRESULT result = c.object->QueryInterface(*c.iid, &out);
        if (c.handedOut) {
            EXPECT_EQ(S_OK, result);
            // The interface pointer handed out equals the object's IUnknown pointer, so both
            // interfaces live at one address.
            ASSERT_EQ(static_cast<void*>(c.object), out);
            // The CMyComPtr holds one reference and QueryInterface added one. Releasing the added
            // one must leave exactly 1.
            EXPECT_EQ(1u, static_cast<IUnknown*>(out)->Release()) << "the call added a reference";
        } else {
            EXPECT_EQ(E_NOINTERFACE, result);
            EXPECT_EQ(nullptr, out);
        }
    }
}

// --------------------------------------------------------------- AddFiles

TEST_F(ArchiveTest, AddFilesStoresBareNamesAndWhatTheLookupFound) {
    ASSERT_TRUE(WriteFileBytes(dir_ + "data.bin", SampleBytes(1234, 1)));
    ASSERT_TRUE(CreateDirectoryA((dir_ + "sub").c_str(), NULL));
    ASSERT_TRUE(WriteFileBytes(dir_ + "sub\\inner.txt", "inner"));
    ASSERT_TRUE(SetFileAttributesA((dir_ + "data.bin").c_str(), FILE_ATTRIBUTE_READONLY));

    // AddFiles resolves relative names against the current directory. The test moves into dir_ for
    // the call and moves back right after it.
    char saved[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
    struct Case {
        std::string name;
        const wchar_t* bare;
        bool dir;
    };
    // The names come as absolute, relative, a directory, a forward slash and dot segments. In each
    // case Name keeps only the last component and FullPath keeps the text exactly as given.
    const Case cases[] = {
        {dir_ + "data.bin", L"data.bin", false},
        {"data.bin", L"data.bin", false},
        {dir_ + "sub", L"sub", true},
        {"sub/inner.txt", L"inner.txt", false},
        {".\\sub\\..\\data.bin", L"data.bin", false},
    };
    CMyComPtr<IArchiveUpdateCallback2> keep;
    CArchiveUpdateCallback* callback = new CArchiveUpdateCallback;
    keep = callback;
    std::vector<const char*> names;
    for (const Case& c : cases) names.push_back(c.name.c_str());
    // AddFiles returns how many items the callback holds, here all five.
    EXPECT_EQ(5u, callback->AddFiles(names.data(), (unsigned)names.size()));
    SetCurrentDirectoryA(saved);

    ASSERT_EQ(5u, callback->ItemList.Size());
    for (unsigned i = 0; i < 5; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const CUpdateItem& item = callback->ItemList[i];
        EXPECT_STREQ(c.bare, item.Name.Ptr());
        // FullPath is the given name decoded in the ANSI code page. It is not resolved or
        // normalised, so ".\\sub\\..\\data.bin" stays as written.
        EXPECT_EQ(Decode(c.name, CP_ACP), std::wstring(item.FullPath.Ptr()));
        EXPECT_EQ(c.dir, item.IsDir());

        WIN32_FILE_ATTRIBUTE_DATA want;
        std::string full = c.name;
        // The current directory has been restored, so relative names are rebuilt on dir_ for the
        // check. A name with a drive colon is already absolute.
        if (full.find(':') == std::string::npos) full = dir_ + full;
        ASSERT_TRUE(GetFileAttributesExA(full.c_str(), GetFileExInfoStandard, &want));
        EXPECT_EQ(want.dwFileAttributes, item.Attrib);
        // Only the low size word is compared, which is enough for these small files. Directories
        // carry Size 0.
        EXPECT_EQ(c.dir ? 0u : (UInt64)want.nFileSizeLow, item.Size);
        EXPECT_EQ(0, CompareFileTime(&want.ftLastWriteTime, &item.MTime));
        EXPECT_EQ(0, CompareFileTime(&want.ftCreationTime, &item.CTime));
        EXPECT_EQ(0, CompareFileTime(&want.ftLastAccessTime, &item.ATime));
    }
    EXPECT_TRUE(callback->ItemList[0].Attrib & FILE_ATTRIBUTE_READONLY);
    SetFileAttributesA((dir_ + "data.bin").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(ArchiveTest, NamesThatAreNoFileGiveNoItem) {
    ASSERT_TRUE(WriteFileBytes(dir_ + "a.txt", "a"));
    ASSERT_TRUE(CreateDirectoryA((dir_ + "sub").c_str(), NULL));
    struct Case {
        const char* what;
        const char* name;  // NULL: the slot itself is NULL
        std::string path;
    };
    // None of these names yields an item or a failure record. Wildcards are not expanded even when
    // a file matches: a.txt matches both "*.txt" and "?.txt". A trailing backslash and a drive
    // root give nothing either.
    const Case cases[] = {
        {"missing file", "", dir_ + "missing.txt"},
        {"missing directory", "", dir_ + "nowhere\\a.txt"},
        {"empty name", "", ""},
        {"null slot", NULL, ""},
        {"wildcard that matches a file", "", dir_ + "*.txt"},
        {"single-character wildcard", "", dir_ + "?.txt"},
        {"directory with a trailing backslash", "", dir_ + "sub\\"},
        {"drive root", "", "C:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMyComPtr<IArchiveUpdateCallback2> keep;
        CArchiveUpdateCallback* callback = new CArchiveUpdateCallback;
        keep = callback;
        // c.name works only as a flag. Non-null means use path, NULL means pass a NULL slot.
        const char* name = c.name ? c.path.c_str() : NULL;
        EXPECT_EQ(0u, callback->AddFiles(&name, 1));
        // A failed lookup does not count as an open failure. FailedPaths is filled only by
        // GetStream.
        EXPECT_EQ(0u, callback->FailedPaths.Size());

        std::vector<unsigned char> data(4, 'k');
        // With no items, CompressArchive answers false and does not write to the caller's vector.
        EXPECT_FALSE(CompressArchive(data, &name, 1));
        EXPECT_EQ("kkkk", Bytes(data)) << "untouched";
    }
}

TEST_F(ArchiveTest, AddFilesKeepsEarlierItemsButStartsNewFailureLists) {
    ASSERT_TRUE(WriteFileBytes(dir_ + "a.txt", "a"));
    ASSERT_TRUE(WriteFileBytes(dir_ + "gone.txt", "g"));
    CMyComPtr<IArchiveUpdateCallback2> keep;
    CArchiveUpdateCallback* callback = new CArchiveUpdateCallback;
    keep = callback;
    std::string first[] = {dir_ + "a.txt", dir_ + "gone.txt"};
    const char* names[] = {first[0].c_str(), first[1].c_str()};
    ASSERT_EQ(2u, callback->AddFiles(names, 2));
    // Deleting the second file after the lookup makes GetStream(1) answer S_FALSE and record one
    // failure.
    ASSERT_TRUE(DeleteFileA(names[1]));
    CMyComPtr<ISequentialInStream> in;
    EXPECT_EQ(S_FALSE, keep->GetStream(1, &in));
    ASSERT_EQ(1u, callback->FailedPaths.Size());

    // Items accumulate across calls: two earlier plus one new gives 3, so the return value is the
    // total. The failure lists start empty again.
    EXPECT_EQ(3u, callback->AddFiles(names, 1));
    EXPECT_EQ(0u, callback->FailedPaths.Size());
    EXPECT_EQ(0u, callback->FailedErrors.Size());
}

// ------------------------------------------- the callback's other slots

TEST_F(ArchiveTest, GetPropertyAnswersFromTheItem) {
    ASSERT_TRUE(WriteFileBytes(dir_ + "data.bin", SampleBytes(1234, 2)));
    ASSERT_TRUE(CreateDirectoryA((dir_ + "sub").c_str(), NULL));
    std::string paths[] = {dir_ + "data.bin", dir_ + "sub"};
    const char* names[] = {paths[0].c_str(), paths[1].c_str()};
    CArchiveUpdateCallback* created = new CArchiveUpdateCallback;
    CMyComPtr<IArchiveUpdateCallback2> callback(created);
    ASSERT_EQ(2u, created->AddFiles(names, 2));
    const CUpdateItem& file = created->ItemList[0];
    const CUpdateItem& dir = created->ItemList[1];

    struct Case {
        const char* what;
        UInt32 index;
        PROPID id;
        VARTYPE vt;
    };
    // kpidIsAnti is answered for any index, even 99 past the two items. Unhandled ids such as
    // kpidComment and kpidPosixAttrib return S_OK with an empty value.
    const Case cases[] = {
        {"anti, file", 0, kpidIsAnti, VT_BOOL},  {"anti, any index", 99, kpidIsAnti, VT_BOOL},
        {"path", 0, kpidPath, VT_BSTR},          {"dir path", 1, kpidPath, VT_BSTR},
        {"is dir, file", 0, kpidIsDir, VT_BOOL}, {"is dir, dir", 1, kpidIsDir, VT_BOOL},
        {"size", 0, kpidSize, VT_UI8},           {"attrib", 1, kpidAttrib, VT_UI4},
        {"ctime", 0, kpidCTime, VT_FILETIME},    {"atime", 0, kpidATime, VT_FILETIME},
        {"mtime", 0, kpidMTime, VT_FILETIME},    {"other", 0, kpidComment, VT_EMPTY},
        {"posix attrib", 0, kpidPosixAttrib, VT_EMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NWindows::NCOM::CPropVariant prop;
        ASSERT_EQ(S_OK, callback->GetProperty(c.index, c.id, &prop));
        ASSERT_EQ(c.vt, prop.vt);
        // Index 1 is the directory. Every other index, 99 included, is checked against the file.
        const CUpdateItem& item = c.index == 1 ? dir : file;
        switch (c.id) {
        case kpidIsAnti: EXPECT_EQ(VARIANT_FALSE, prop.boolVal); break;
        // The path property is the bare Name, not FullPath.
        case kpidPath: EXPECT_STREQ(item.Name.Ptr(), prop.bstrVal); break;
        case kpidIsDir: EXPECT_EQ(c.index == 1 ? VARIANT_TRUE : VARIANT_FALSE, prop.boolVal); break;
        // 1234 is the size written by SampleBytes above.
        case kpidSize: EXPECT_EQ(1234u, prop.uhVal.QuadPart); break;
        case kpidAttrib: EXPECT_EQ(item.Attrib, prop.ulVal); break;
        case kpidCTime: EXPECT_EQ(0, CompareFileTime(&item.CTime, &prop.filetime)); break;
        case kpidATime: EXPECT_EQ(0, CompareFileTime(&item.ATime, &prop.filetime)); break;
        case kpidMTime: EXPECT_EQ(0, CompareFileTime(&item.MTime, &prop.filetime)); break;
        }
    }
    EXPECT_STREQ(L"data.bin", file.Name.Ptr());
    EXPECT_TRUE(dir.Attrib & FILE_ATTRIBUTE_DIRECTORY);

    // The handler never asks past the items it was given; should anything
    // else ask, it gets an error rather than a read outside the list.
    NWindows::NCOM::CPropVariant prop;
    EXPECT_EQ(E_INVALIDARG, callback->GetProperty(2, kpidPath, &prop));
    EXPECT_EQ(VT_EMPTY, prop.vt);
}

TEST_F(ArchiveTest, GetUpdateItemInfoAsksForNewItemsOnly) {
    CMyComPtr<IArchiveUpdateCallback2> callback(new CArchiveUpdateCallback);
    // The 7 sentinels show each output is written. newData=1 and newProps=1 ask for fresh data and
    // properties. 0xFFFFFFFF marks no item in an existing archive. NULL outputs are accepted, and
    // the progress calls only answer S_OK.
    Int32 newData = 7, newProps = 7;
    UInt32 indexInArchive = 7;
    EXPECT_EQ(S_OK, callback->GetUpdateItemInfo(0, &newData, &newProps, &indexInArchive));
    EXPECT_EQ(1, newData);
    EXPECT_EQ(1, newProps);
    EXPECT_EQ(0xFFFFFFFFu, indexInArchive);
    EXPECT_EQ(S_OK, callback->GetUpdateItemInfo(0, NULL, NULL, NULL));
    EXPECT_EQ(S_OK, callback->SetTotal(100));
    UInt64 done = 50;
    EXPECT_EQ(S_OK, callback->SetCompleted(&done));
    EXPECT_EQ(S_OK, callback->SetOperationResult(NArchive::NUpdate::NOperationResult::kOK));
}

// Reads 4096-byte chunks until a failure or an empty read. The 70000-byte file takes 17 full
// reads, one of 368 bytes, then an empty read that stops the loop.
std::string ReadAll(ISequentialInStream* in) {
    std::string out;
    char buffer[4096];
    for (;;) {
        UInt32 got = 0;
        if (in->Read(buffer, sizeof buffer, &got) != S_OK || got == 0) break;
        out.append(buffer, got);
    }
    return out;
}

TEST_F(ArchiveTest, GetStreamOpensSharedAndRecordsWhatCannotBeOpened) {
    const std::string content = SampleBytes(70000, 3);
    const std::string paths[] = {dir_ + "file.bin", dir_ + "sub", dir_ + "locked.txt", dir_ + "vanished.txt",
                                 dir_ + "written.log"};
    ASSERT_TRUE(WriteFileBytes(paths[0], content));
    ASSERT_TRUE(CreateDirectoryA(paths[1].c_str(), NULL));
    ASSERT_TRUE(WriteFileBytes(paths[2], "secret"));
    ASSERT_TRUE(WriteFileBytes(paths[3], "soon gone"));
    ASSERT_TRUE(WriteFileBytes(paths[4], "log line\n"));
    const char* names[5];
    for (int i = 0; i < 5; ++i) names[i] = paths[i].c_str();
    CArchiveUpdateCallback* created = new CArchiveUpdateCallback;
    CMyComPtr<IArchiveUpdateCallback2> callback(created);
    ASSERT_EQ(5u, created->AddFiles(names, 5));

    // Held open without any sharing, as a program that locks its file does.
    HANDLE locked = CreateFileA(names[2], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, locked);
    // The file was found by AddFiles and removed before GetStream opens it.
    ASSERT_TRUE(DeleteFileA(names[3]));
    // Held open for writing by another writer that shares reading and writing.
    HANDLE writer = CreateFileA(names[4], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, writer);

    struct Case {
        const char* what;
        HRESULT want;
        bool stream;
        std::string content;
    };
    // A directory answers S_OK with no stream. Locked and deleted files answer S_FALSE. A file
    // open elsewhere for shared writing opens and reads normally.
    const Case cases[] = {
        {"file", S_OK, true, content},
        {"directory", S_OK, false, ""},
        {"locked without sharing", S_FALSE, false, ""},
        {"deleted after the lookup", S_FALSE, false, ""},
        {"open for writing elsewhere", S_OK, true, "log line\n"},
    };
    // When no stream is handed out, the output pointer must be left exactly as it was, not set to
    // NULL, even for the directory's S_OK.
    ISequentialInStream* const untouched = reinterpret_cast<ISequentialInStream*>(0x1234);
    for (UInt32 i = 0; i < 5; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // Stream cases start from NULL so ASSERT_NE proves the pointer was set.
        ISequentialInStream* in = c.stream ? NULL : untouched;
        EXPECT_EQ(c.want, callback->GetStream(i, &in));
        if (c.stream) {
            ASSERT_NE(nullptr, in);
            EXPECT_EQ(c.content, ReadAll(in));
            // The stream came with a reference the caller owns, so the test releases it.
            in->Release();
        } else {
            EXPECT_EQ(untouched, in);
        }
    }
    CloseHandle(locked);
    CloseHandle(writer);

    // Only the two open failures are recorded, in call order. Each stores the bare Win32 error
    // cast to HRESULT. The directory and the shared writer leave no record.
    ASSERT_EQ(2u, created->FailedPaths.Size());
    ASSERT_EQ(2u, created->FailedErrors.Size());
    EXPECT_EQ(Decode(paths[2], CP_ACP), std::wstring(created->FailedPaths[0].Ptr()));
    EXPECT_EQ((HRESULT)ERROR_SHARING_VIOLATION, created->FailedErrors[0]);
    EXPECT_EQ(Decode(paths[3], CP_ACP), std::wstring(created->FailedPaths[1].Ptr()));
    EXPECT_EQ((HRESULT)ERROR_FILE_NOT_FOUND, created->FailedErrors[1]);

    ISequentialInStream* in = untouched;
    // Index 5 is past the five items. It answers E_INVALIDARG without touching the output.
    EXPECT_EQ(E_INVALIDARG, callback->GetStream(5, &in)) << "past the items";
    EXPECT_EQ(untouched, in);
}

TEST_F(ArchiveTest, VolumeSizesRepeatTheLastEntry) {
    CArchiveUpdateCallback* created = new CArchiveUpdateCallback;
    CMyComPtr<IArchiveUpdateCallback2> callback(created);
    UInt64 size = 42;
    // With no sizes listed, the call answers S_FALSE and leaves the output at 42.
    EXPECT_EQ(S_FALSE, callback->GetVolumeSize(0, &size));
    EXPECT_EQ(42u, size);

    created->VolumeSizeList.Add(100);
    created->VolumeSizeList.Add(200);
    const struct {
        UInt32 index;
        UInt64 want;
    } cases[] = {{0, 100}, {1, 200}, {2, 200}, {0xFFFFFFFF, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(S_OK, callback->GetVolumeSize(c.index, &size));
        EXPECT_EQ(c.want, size);
    }
}

TEST_F(ArchiveTest, VolumeStreamsAreNewNumberedFiles) {
    CArchiveUpdateCallback* created = new CArchiveUpdateCallback;
    CMyComPtr<IArchiveUpdateCallback2> callback(created);
    // Each file name is VolumeBase, a dot, the index plus one written with at least two digits,
    // then VolumeSuffix. Index 0 gives crash.01.part, 8 gives 09, 9 gives 10 and 99 gives 100.
    created->VolumeBase = Decode(dir_ + "crash", CP_ACP).c_str();
    created->VolumeSuffix = L".part";

    const struct {
        UInt32 index;
        const char* file;
    } cases[] = {{0, "crash.01.part"}, {8, "crash.09.part"}, {9, "crash.10.part"}, {99, "crash.100.part"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ISequentialOutStream* out = NULL;
        ASSERT_EQ(S_OK, callback->GetVolumeStream(c.index, &out));
        ASSERT_NE(nullptr, out);
        UInt32 written = 0;
        // Each volume gets its own name as content, so reading it back shows which file the stream
        // wrote.
        EXPECT_EQ(S_OK, out->Write(c.file, (UInt32)strlen(c.file), &written));
        out->Release();
        std::string content;
        ASSERT_TRUE(ReadFileBytes(dir_ + c.file, &content));
        EXPECT_EQ(c.file, content);
    }

    // An existing volume is not replaced, and the failure reads as one.
    ISequentialOutStream* out = NULL;
    HRESULT result = callback->GetVolumeStream(0, &out);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), result);
    // A bare Win32 code is positive and FAILED would treat it as success. The HRESULT_FROM_WIN32
    // form is negative.
    EXPECT_TRUE(FAILED(result));
    EXPECT_EQ(nullptr, out);
    std::string content;
    ASSERT_TRUE(ReadFileBytes(dir_ + "crash.01.part", &content));
    EXPECT_EQ("crash.01.part", content);
}

// ------------------------------------------------------- CompressArchive

TEST_F(ArchiveTest, NothingToPackLeavesTheVectorUntouched) {
    std::string missing = dir_ + "missing.dmp";
    // The same missing name appears twice. Count 0 never looks at names at all.
    const char* names[] = {missing.c_str(), missing.c_str()};
    const struct {
        const char* what;
        unsigned count;
    } cases[] = {{"count 0", 0}, {"only missing names", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> data;
        // An empty vector stays empty, and one already holding bytes keeps "hhh".
        EXPECT_FALSE(CompressArchive(data, names, c.count));
        EXPECT_TRUE(data.empty());
        std::vector<unsigned char> held(3, 'h');
        EXPECT_FALSE(CompressArchive(held, names, c.count));
        EXPECT_EQ("hhh", Bytes(held));
    }
}

}  // namespace
