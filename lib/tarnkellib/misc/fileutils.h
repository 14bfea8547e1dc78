// The smallest file services: what a path names on disk, a read stream over
// a stdio file or a memory block, and a line reader over a block of text.
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace tarnkellib {

// True when the path names an existing regular file. A NULL path is
// reported as "path" and gives false.
bool IsDiskFile(const char* path);
// True when the path names an existing directory, with or without a
// trailing '/' or '\'. A NULL path is reported as "path" and gives false.
bool IsDiskDirectory(const char* path);

// LF and CR, the only line breaks.
bool IsNewline(unsigned char c);

// Reads an open stdio file or a block of memory through one set of
// operations. It owns neither: the caller keeps them alive and closes the
// file. Failures report nothing; they return false or -1 and leave the
// position as it was.
class ReadStream {
public:
    explicit ReadStream(FILE* file);
    ReadStream(const void* data, uint32_t size);

    // True when all `count` bytes were read. A file stream reads them as one
    // item, so 0 bytes from a file is a failure.
    bool Read(void* destination, uint32_t count);
    // The next byte as a signed char widened to int (0xFF gives -1, like
    // the end), or -1.
    int GetChar();
    // origin 0 start, 1 current, 2 end; 0 on success. A memory stream stays
    // within 0..size.
    int Seek(int32_t offset, int origin);
    int32_t Tell();

private:
    FILE* file_;
    const unsigned char* start_;
    const unsigned char* position_;
    uint32_t size_;
};

// Walks a borrowed block of 8-bit text line by line. CR, LF, CR LF and runs
// of empty lines between two lines all count as one separator.
class LineReader {
public:
    LineReader(const char* data, uint32_t size);

    // Copies the current line into `buffer`, NUL-terminated, and moves on.
    // Returns its length, or `size` when the line was cut to size - 1 bytes
    // (the next call returns the rest), or 0 at the end. Needs a buffer of
    // at least two bytes; a smaller one is reported and gets 0.
    uint32_t GetLine(char* buffer, uint32_t size);

    // line <= endline <= end, all within the block.
    const char* line;     // the current line's first character
    const char* endline;  // one past its last: its line break, or end
    const char* end;      // one past the block
};

}  // namespace tarnkellib
