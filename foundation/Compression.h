#pragma once

#include <cstdint>

#include "foundation/Array.h"

namespace TarnUtil
{

// zlib frame: an optional 8-byte header (the magic A1 B2 C3 D4 and the uncompressed length, big-endian)
// followed by a zlib stream. All functions work on whole buffers and report failure by -1.
int ZlibCompress(const void* src, int srcLength, void* dst, int dstCapacity, int level, bool withHeader);
// The uncompressed length stored in the header, -1 when the buffer carries none. It comes from whoever made
// the frame: hold it to a limit of the caller's before sizing a buffer by it.
int ZlibHeaderLength(const void* data, int length);
// Inflates into dst and returns the bytes produced. A frame with a header needs dstCapacity of at least the
// announced length and may produce at most that many bytes.
int ZlibUncompress(const void* src, int srcLength, void* dst, int dstCapacity);

// LZ4 frame: one LZ4 block, optionally followed by an 8-byte footer (the uncompressed length, big-endian,
// and the magic A1 B2 C3 D4). Output arrays are resized by the calls; after a failure they are empty.
bool Lz4Compress(const void* src, int length, Array<unsigned char>& out, int offset, bool withFooter);
// The uncompressed length stored in the footer, -1 when the buffer carries none.
int Lz4FooterLength(const void* data, int length);
// knownSize above 0: src is a bare block that decodes to at most knownSize bytes. Otherwise the footer gives
// the exact decoded size.
bool Lz4Decompress(const void* src, int length, Array<unsigned char>& out, int knownSize);

// Decodes an LZMA-alone stream that is followed by its uncompressed size as a big-endian u32 in the buffer's
// last 4 bytes. size below 1 takes the size from those bytes; otherwise size is the most the stream may
// decode to. A stream that decodes to more than the size fails. Sizes above LzmaMaxOutputSize fail.
bool LzmaDecompress(const void* data, int length, Array<unsigned char>& out, int size);

// Largest output LzmaDecompress accepts, and the most memory the decoder may take for its dictionary.
constexpr int LzmaMaxOutputSize = 64 * 1024 * 1024;
constexpr uint64_t LzmaMemoryLimit = 128ull * 1024 * 1024;

} // namespace TarnUtil

// A streaming LZMA-alone decoder after the manner of a zlib stream: the caller sets the input and output
// fields, calls Decode and reads back how far they moved.
struct LzmaDecodeStream
{
    enum Action
    {
        Run = 0,
        Flush = 1,
        Finish = 2,
    };

    enum Result
    {
        Ok = 0,
        NeedInput = 1,
        FlushProgress = 2,
        FinishProgress = 3,
        StreamEnd = 4,
        DataError = 5,
        MemoryError = 6,
    };

    const unsigned char* nextIn = nullptr;
    int availIn = 0;
    uint64_t totalIn = 0;
    unsigned char* nextOut = nullptr;
    int availOut = 0;
    uint64_t totalOut = 0;
    struct State;
    State* state = nullptr;

    // 0, or 6 when the state cannot be allocated.
    static int Init(LzmaDecodeStream* stream);
    // action 0 run, 1 flush, 2 finish; returns one of the Result codes.
    static int Decode(LzmaDecodeStream* stream, int action);
    // Frees the decoder state; 0.
    static int End(LzmaDecodeStream* stream);
};
