/*
 * Answers whether a path names an existing regular file or directory through the C runtime's stat,
 * and carries the two readers declared in fileutils.h. ReadStream hands each operation to stdio
 * when built over a FILE; otherwise it moves a position pointer within a borrowed memory block.
 * LineReader keeps line and endline around the current line of a borrowed text block. Each GetLine
 * copies that line out, then skips every CR or LF that follows, so the next line starts at text.
 */
#include "tarnkellib/misc/fileutils.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string.h>

#include <string>

#include "tarnkellib/misc/asserthandler.h"

namespace tarnkellib {

namespace {

// False both when stat fails (no such path, bad name) and when the mode lacks the bit, so callers
// cannot tell these apart.
bool HasMode(const char* path, unsigned short bit) {
    struct _stat64i32 info;
    return _stat64i32(path, &info) == 0 && (info.st_mode & bit) != 0;
}

}  // namespace

bool IsDiskFile(const char* path) {
    ASSERT(path);
    if (path == NULL) return false;
    return HasMode(path, _S_IFREG);
}

bool IsDiskDirectory(const char* path) {
    ASSERT(path);
    if (path == NULL) return false;
    size_t length = strlen(path);
    // An empty path, or one without a trailing separator, goes to stat as it is; "C:/tmp/" instead
    // becomes "C:/tmp/." below.
    if (length == 0 || (path[length - 1] != '/' && path[length - 1] != '\\')) return HasMode(path, _S_IFDIR);

    // stat refuses a directory path with a trailing separator, but not that
    // directory's "." entry. Any path the system can open fits the stack
    // copy; a longer one goes to the heap rather than past the stack.
    char copy[1024];
    // length + 2 leaves room for the added '.' and the terminating NUL.
    if (length + 2 <= sizeof copy) {
        memcpy(copy, path, length);
        copy[length] = '.';
        copy[length + 1] = 0;
        return HasMode(copy, _S_IFDIR);
    }
    std::string longCopy(path, length);
    longCopy += '.';
    return HasMode(longCopy.c_str(), _S_IFDIR);
}

bool IsNewline(unsigned char c) { return c == 10 || c == 13; }

ReadStream::ReadStream(FILE* file) : file_(file), start_(NULL), position_(NULL), size_(0) {}

// A NULL block keeps start_ NULL, so every Read, Seek and Tell on it fails.
ReadStream::ReadStream(const void* data, uint32_t size)
    : file_(NULL),
      start_(static_cast<const unsigned char*>(data)),
      position_(static_cast<const unsigned char*>(data)),
      size_(data != NULL ? size : 0) {}

bool ReadStream::Read(void* destination, uint32_t count) {
    if (file_ != NULL) return fread(destination, count, 1, file_) == 1;
    if (start_ == NULL) return false;
    // Bytes left before the end: with size 10 at offset 7 there are 3, so a Read of 4 fails and
    // the position stays.
    uint32_t left = size_ - static_cast<uint32_t>(position_ - start_);
    if (left < count) return false;
    memcpy(destination, position_, count);
    position_ += count;
    return true;
}

int ReadStream::GetChar() {
    unsigned char byte;
    if (!Read(&byte, 1)) return -1;
    return static_cast<signed char>(byte);
}

int ReadStream::Seek(int32_t offset, int origin) {
    if (file_ != NULL) return fseek(file_, offset, origin);
    if (start_ == NULL) return -1;
    int64_t at;
    switch (origin) {
        case 0:  at = offset; break;
        case 1:  at = static_cast<int64_t>(position_ - start_) + offset; break;
        case 2:  at = static_cast<int64_t>(size_) + offset; break;
        default: return -1;
    }
    // at == size is allowed and leaves nothing to read: with size 8, Seek(-3, 2) lands at 5, while
    // Seek(1, 2) returns -1 and keeps the position.
    if (at < 0 || at > static_cast<int64_t>(size_)) return -1;
    position_ = start_ + at;
    return 0;
}

int32_t ReadStream::Tell() {
    if (file_ != NULL) return ftell(file_);
    if (start_ == NULL) return -1;
    return static_cast<int32_t>(position_ - start_);
}

namespace {

const char* NextNewline(const char* from, const char* end) {
    while (from < end && !IsNewline(static_cast<unsigned char>(*from))) ++from;
    return from;
}

}  // namespace

LineReader::LineReader(const char* data, uint32_t size) {
    // A NULL block becomes empty, so end == line and the first GetLine returns 0.
    if (data == NULL) size = 0;
    line = data;
    end = data + size;
    endline = NextNewline(data, end);
}

uint32_t LineReader::GetLine(char* buffer, uint32_t size) {
    ASSERT((line <= endline) && (endline <= end));
    // Pointers out of order cannot be walked safely: the reader stays where
    // it is and answers as at the end.
    bool ordered = line <= endline && endline <= end;
    // A one-byte buffer holds no character, so a line would never progress.
    ASSERT((buffer != NULL) && (size >= 2));
    if (buffer == NULL || size < 2 || !ordered) {
        if (buffer != NULL && size > 0) buffer[0] = 0;
        return 0;
    }
    // At the end the buffer is not written; only the 0 returned tells the caller.
    if (line >= end) {
        return 0;
    }

    uint32_t length = static_cast<uint32_t>(endline - line);
    // The line must leave a byte for the NUL: a 5-byte line needs size 6 or more.
    if (length < size) {
        memcpy(buffer, line, length);
        buffer[length] = 0;
        while (endline < end && IsNewline(static_cast<unsigned char>(*endline))) ++endline;
        line = endline;
        // The next line ends at its first break, or at end when the last line has no break.
        endline = NextNewline(endline, end);
        return length;
    }

    // Cut line: a 10-byte line read into size 4 copies 3 bytes and returns 4. line advances but
    // endline stays, so the next call goes on within the same line.
    memcpy(buffer, line, size - 1);
    buffer[size - 1] = 0;
    line += size - 1;
    return size;
}

}  // namespace tarnkellib
