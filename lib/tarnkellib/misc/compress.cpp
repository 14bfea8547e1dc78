#include "compress.h"

#include <math.h>
#include <string.h>

#include <new>
#include <stdexcept>

#include "LzmaDec.h"
#include "LzmaEnc.h"
#include "asserthandler.h"
#include "zlib.h"

namespace tarnkellib {

namespace {

// deflateInit2_ and inflateInit2_ are given what zlib 1.2.2's macros passed.
// zlib checks only the version's first digit and the record size, so the
// zlib linked here (1.2.13) takes them; the record is 56 bytes on every
// 32-bit zlib, which the assertion holds this build to.
const char kZlibVersion[] = "1.2.2";
const int kZlibStreamSize = 56;
static_assert(sizeof(z_stream) == kZlibStreamSize, "zlib's stream record is not the 32-bit one");

const int kGzipWindowBits = 31;  // a 32 KiB window with the gzip wrapper
const size_t kGzipChunk = 131072;

const unsigned kHeaderSize = LZMA_PROPS_SIZE + 8;
const uint64_t kUnknownSize = ~(uint64_t)0;
const UInt32 kDictionarySize = 1 << 24;

// The LZMA coder's allocations come from operator new, which throws on
// exhaustion rather than returning NULL.
void* SdkAlloc(ISzAllocPtr, size_t size) { return ::operator new(size); }
void SdkFree(ISzAllocPtr, void* address) { ::operator delete(address); }

// The most an LZMA stream of `streamBytes` bytes can decode to. Each input
// byte is 8 bits of the range coder's range; a decoded bit narrows it by at
// least -log2(2017/2048) = 0.022 bits, and the cheapest output, a 273-byte
// repeat, takes 14 bits. That is under 7,100 bytes per input byte (about what
// a run of zeros reaches); a stored size above twice that was forged.
uint64_t MaxDecodedSize(uint32_t streamBytes) { return ((uint64_t)streamBytes + 1) << 14; }

// Sizes dst for output, the new bytes zero. Refuses sizes above `limit` and
// sizes memory cannot hold: the size comes from the blob, not from the
// caller, and a forged one must not take the caller's process down.
bool SizeOutput(std::vector<unsigned char>& dst, uint64_t size, uint64_t limit) {
    if (size > limit || size > dst.max_size()) return false;
    try {
        dst.resize((size_t)size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Destroys the encoder on every way out, an exception from its allocator included.
struct EncoderScope {
    CLzmaEncHandle encoder;
    ISzAllocPtr alloc;
    ~EncoderScope() { LzmaEnc_Destroy(encoder, alloc, alloc); }
};

bool CompressLzmaAlone(std::vector<unsigned char>& dst, const void* src, uint32_t len) {
    static const ISzAlloc Alloc = {SdkAlloc, SdkFree};

    const uint64_t workingSize = 2 * (uint64_t)len;
    if (workingSize > dst.max_size()) {
        LogPrintf(0, "Failed to compress: %u bytes is more than memory can hold twice\n", len);
        return false;
    }
    dst.resize((size_t)workingSize);
    // Below 7 bytes the working buffer cannot even hold the header: the
    // stream does not fit, as the encoder says for 7 bytes.
    if (workingSize < kHeaderSize) {
        LogPrintf(0, "Failed to compress: %d\n", SZ_ERROR_OUTPUT_EOF);
        return false;
    }

    const CLzmaEncHandle encoder = LzmaEnc_Create(&Alloc);
    if (!encoder) {
        LogPrintf(0, "Failed to create compressor.\n");
        return false;
    }
    const EncoderScope scope = {encoder, &Alloc};
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    // The SDK's level 5 has since grown to a 32 MiB dictionary; blobs keep
    // the 16 MiB one that every reader of them has been sized for.
    props.dictSize = kDictionarySize;
    SRes r = LzmaEnc_SetProps(encoder, &props);
    if (r != SZ_OK) {
        LogPrintf(0, "Failed to set compressor properties: %d\n", r);
        return false;
    }
    SizeT propsSize = LZMA_PROPS_SIZE;
    r = LzmaEnc_WriteProperties(encoder, dst.data(), &propsSize);
    if (r != SZ_OK) {
        LogPrintf(0, "Failed to write compressor properties: %d\n", r);
        return false;
    }
    for (unsigned i = 0; i < 8; ++i) dst[LZMA_PROPS_SIZE + i] = (unsigned char)((uint64_t)len >> (8 * i));
    SizeT streamSize = dst.size() - kHeaderSize;
    r = LzmaEnc_MemEncode(encoder, dst.data() + kHeaderSize, &streamSize, static_cast<const Byte*>(src), len, 0, NULL,
                          &Alloc, &Alloc);
    if (r != SZ_OK) {
        LogPrintf(0, "Failed to compress: %d\n", r);
        return false;
    }
    dst.resize(kHeaderSize + streamSize);
    return true;
}

// zlib's stream message, which it leaves NULL until something fails.
const char* MessageOf(const z_stream& stream) { return stream.msg ? stream.msg : ""; }

// Ends an initialised inflater on every way out, a failed append included.
struct InflaterScope {
    z_stream* stream;
    ~InflaterScope() { inflateEnd(stream); }
};

bool CompressGzip(std::vector<unsigned char>& dst, const void* src, uint32_t len) {
    // 1.01 * len + 12 in single precision, as the buffer has always been sized.
    const float estimate = (float)((double)len * 1.0099999904632568 + 12.0);
    const uint64_t workingSize = (uint64_t)ceilf(estimate);
    if (workingSize > dst.max_size()) {
        LogPrintf(0, "Failed to compress: %u bytes is more than memory can hold\n", len);
        return false;
    }
    dst.resize((size_t)workingSize);

    z_stream stream;
    memset(&stream, 0, sizeof stream);
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(src));
    stream.avail_in = len;
    int r = deflateInit2_(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY,
                          kZlibVersion, kZlibStreamSize);
    if (r != Z_OK) {
        LogPrintf(0, "Failed to compress: %d \"%s\"\n", r, MessageOf(stream));
        return false;
    }
    // The buffer is never enlarged: a stream that does not fit fills it,
    // and the next call, with no room left, fails.
    do {
        stream.next_out = dst.data() + stream.total_out;
        stream.avail_out = (uInt)(dst.size() - stream.total_out);
        r = deflate(&stream, Z_FINISH);
    } while (r == Z_OK);
    if (r != Z_STREAM_END) {
        LogPrintf(0, "Failed to compress: %d \"%s\"\n", r, MessageOf(stream));
        deflateEnd(&stream);
        return false;
    }
    dst.resize(stream.total_out);
    deflateEnd(&stream);
    return true;
}

// Appends n bytes to dst; false when the vector cannot grow that far. A
// member of a few megabytes can expand past what this process can address,
// and that must fail the call, not end the caller.
bool Append(std::vector<unsigned char>& dst, const unsigned char* bytes, size_t n) {
    try {
        dst.insert(dst.end(), bytes, bytes + n);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

bool DecompressGzip(std::vector<unsigned char>& dst, const void* src, uint32_t srclen) {
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (inflateInit2_(&stream, kGzipWindowBits, kZlibVersion, kZlibStreamSize) != Z_OK) return false;
    const InflaterScope scope = {&stream};
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(src));
    stream.avail_in = srclen;

    const size_t held = dst.size();
    unsigned char chunk[kGzipChunk];
    int ret;
    // A chunk that comes back full may have more behind it; one that does
    // not means the member ended or the input ran out.
    do {
        stream.avail_out = kGzipChunk;
        stream.next_out = chunk;
        ret = inflate(&stream, Z_NO_FLUSH);
        ASSERT(ret != Z_STREAM_ERROR);
        if (!verified(Append(dst, chunk, kGzipChunk - stream.avail_out))) {
            dst.resize(held);
            // Give back what the failed growth left reserved.
            dst.shrink_to_fit();
            return false;
        }
    } while (stream.avail_out == 0);
    if (ret == Z_STREAM_END) return true;
    ASSERT(ret == Z_STREAM_END);
    dst.resize(held);
    return false;
}

// Decodes the stream after the header into dst, already sized to the stored
// size (or empty when the size is not known). The decoder is given no more
// than srclen - inPos bytes, so it cannot read past the blob, and every turn
// of the loop consumes input or produces output, or the loop ends.
bool DecodeLzmaStream(CLzmaDec& state, std::vector<unsigned char>& dst, const unsigned char* src, uint32_t srclen,
                      uint64_t storedSize) {
    const bool sizeKnown = storedSize != kUnknownSize;
    size_t inPos = kHeaderSize;
    size_t outPos = 0;
    uint64_t remaining = storedSize;
    for (;;) {
        // Without a stored size the output grows until the end marker, up to
        // what a stream of this length can produce.
        if (!sizeKnown && outPos == dst.size()) {
            const uint64_t limit = MaxDecodedSize(srclen - kHeaderSize);
            uint64_t next = dst.size() + (dst.size() > 65536 ? dst.size() : 65536);
            if (next > limit && dst.size() < limit) next = limit;
            if (!verified(SizeOutput(dst, next, limit))) return false;
        }
        SizeT inProcessed = srclen - inPos;
        SizeT outProcessed = dst.size() - outPos;
        ELzmaFinishMode finishMode = LZMA_FINISH_ANY;
        if (outProcessed >= remaining) {
            outProcessed = (SizeT)remaining;
            finishMode = LZMA_FINISH_END;
        }
        ELzmaStatus status;
        if (LzmaDec_DecodeToBuf(&state, dst.data() + outPos, &outProcessed, src + inPos, &inProcessed, finishMode,
                                &status) != SZ_OK) {
            REPORT_VERIFY_FAILED("LzmaDec_DecodeToBuf(&state, &dst[0] + outPos, &outProcessed, (uint8*)src + inPos, "
                                 "&inProcessed, finishMode, &status) == SZ_OK");
            return false;
        }
        inPos += inProcessed;
        outPos += outProcessed;
        remaining -= outProcessed;

        const bool streamEnded =
            sizeKnown ? remaining == 0 && (status == LZMA_STATUS_FINISHED_WITH_MARK ||
                                           status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK)
                      : status == LZMA_STATUS_FINISHED_WITH_MARK;
        if (streamEnded) {
            dst.resize(outPos);
            return true;
        }
        // The input ran out, or an end marker came before the stored size:
        // the decoder would wait for input that never comes.
        if (inProcessed == 0 && outProcessed == 0) {
            ASSERT(streamEnded);
            return false;
        }
    }
}

bool DecompressLzmaAlone(std::vector<unsigned char>& dst, const void* src, uint32_t srclen) {
    static const ISzAlloc Alloc = {SdkAlloc, SdkFree};

    unsigned char header[kHeaderSize];
    ASSERT(sizeof(header) < srclen);
    if (srclen <= sizeof(header)) {
        dst.clear();
        return false;
    }
    memcpy(header, src, sizeof(header));
    uint64_t storedSize = 0;
    for (unsigned i = 0; i < 8; ++i) storedSize |= (uint64_t)header[LZMA_PROPS_SIZE + i] << (8 * i);

    // The stored size is checked before anything is allocated for it.
    if (storedSize == kUnknownSize) {
        dst.clear();
    } else if (!verified(SizeOutput(dst, storedSize, MaxDecodedSize(srclen - kHeaderSize)))) {
        dst.clear();
        return false;
    }

    CLzmaDec state;
    LzmaDec_CONSTRUCT(&state)
    bool allocated;
    try {
        allocated = LzmaDec_Allocate(&state, header, LZMA_PROPS_SIZE, &Alloc) == SZ_OK;
    } catch (const std::bad_alloc&) {
        // A dictionary size that memory cannot give. What the decoder had
        // taken by then is held in `state` and freed below.
        allocated = false;
    }
    bool decoded = false;
    if (!allocated) {
        REPORT_VERIFY_FAILED("LzmaDec_Allocate(&state, header, LZMA_PROPS_SIZE, &Alloc) == SZ_OK");
    } else {
        LzmaDec_Init(&state);
        decoded = DecodeLzmaStream(state, dst, static_cast<const unsigned char*>(src), srclen, storedSize);
    }
    LzmaDec_Free(&state, &Alloc);
    if (!decoded) dst.clear();
    return decoded;
}

}  // namespace

bool Compress(std::vector<unsigned char>& dst, const void* src, uint32_t len, int method) {
    switch (method) {
    case 0:
        return CompressLzmaAlone(dst, src, len);
    case 1:
        return CompressGzip(dst, src, len);
    default:
        return false;
    }
}

bool Decompress(std::vector<unsigned char>& dst, const void* src, uint32_t srclen) {
    const unsigned char* bytes = static_cast<const unsigned char*>(src);
    if (srclen >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B) return DecompressGzip(dst, src, srclen);
    return DecompressLzmaAlone(dst, src, srclen);
}

}  // namespace tarnkellib
