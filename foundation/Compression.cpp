/*
 * Packs and unpacks whole buffers with zlib and LZ4 and decodes LZMA-alone data, adding a small
 * frame of magic and big-endian length where asked. The zlib calls draw their working memory from
 * an arena on the stack that lives as long as the call. LzmaDecompress drives the streaming
 * LzmaDecodeStream in a loop: Init, Decode until it ends or stalls, then End. Lengths read from a
 * buffer are checked against a limit before they size an output or bound a write.
 */
#include "foundation/Compression.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>

namespace
{

// Shared by both frames: zlib data carries it in the first 4 bytes, LZ4 data in the last 4.
const unsigned char kFrameMagic[4] = {0xA1, 0xB2, 0xC3, 0xD4};
// 4 bytes of magic plus 4 bytes of length.
const int kFrameExtra = 8;

void WriteBigEndian32(unsigned char* p, uint32_t value)
{
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

uint32_t ReadBigEndian32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// zlib's memory for one call: a region on the caller's stack, large enough for a deflate stream with the
// default window and memory level; what does not fit comes from the heap.
struct ZlibArena
{
    // 268288 bytes, taken from the stack by each compress or uncompress call, so threads that make
    // these calls need a stack with that much to spare.
    static const size_t kSize = 0x41800;
    alignas(16) unsigned char region[kSize];
    // Offset of the first unused byte. It moves up with each block and falls back to 0 when no
    // block in the region is live; a single released block is not reused before that.
    size_t fill = 0;
    int live = 0;

    static voidpf Alloc(voidpf opaque, uInt items, uInt size)
    {
        ZlibArena* arena = static_cast<ZlibArena*>(opaque);
        // Rounds up to a multiple of 16 so that the next block starts aligned: 20 bytes take 32,
        // 32 stay 32. The product is formed in size_t, not in zlib's narrower uInt.
        size_t bytes = (size_t(items) * size + 15) & ~size_t(15);
        // fill never exceeds kSize, so the subtraction cannot wrap, whereas adding bytes to fill
        // could.
        if (bytes <= kSize - arena->fill)
        {
            void* block = arena->region + arena->fill;
            arena->fill += bytes;
            ++arena->live;
            return block;
        }
        // Heap blocks are not counted in live. A null result passes to zlib, which reports it as a
        // memory error.
        return std::malloc(bytes);
    }

    static void Release(voidpf opaque, voidpf block)
    {
        ZlibArena* arena = static_cast<ZlibArena*>(opaque);
        unsigned char* p = static_cast<unsigned char*>(block);
        // The address alone tells where a block came from, so no header is kept in front of it.
        if (p >= arena->region && p < arena->region + kSize)
        {
            if (--arena->live == 0)
            {
                arena->fill = 0;
            }
            return;
        }
        std::free(block);
    }

    // Must run before deflateInit or inflateInit, which read the allocator fields and, for
    // inflate, the input fields. The stream keeps a pointer to this arena, so the arena has to
    // stay in place until the matching End call.
    void Attach(z_stream& stream)
    {
        std::memset(&stream, 0, sizeof(stream));
        stream.zalloc = &ZlibArena::Alloc;
        stream.zfree = &ZlibArena::Release;
        stream.opaque = this;
    }
};

bool HasZlibHeader(const unsigned char* data, int length)
{
    // A frame of exactly 8 bytes has no stream behind the header and does not count as framed.
    return data != nullptr && length > kFrameExtra && std::memcmp(data, kFrameMagic, 4) == 0;
}

bool HasLz4Footer(const unsigned char* data, int length)
{
    return data != nullptr && length > kFrameExtra && std::memcmp(data + length - 4, kFrameMagic, 4) == 0;
}

} // namespace

namespace TarnUtil
{

// Compresses in a single deflate call and returns the bytes written, header included. The header
// goes into dst before compression starts, so a failure later on can leave dst partly written.
int ZlibCompress(const void* src, int srcLength, void* dst, int dstCapacity, int level, bool withHeader)
{
    // The smallest accepted capacity, 12, still leaves 4 bytes behind the 8-byte header, so
    // avail_out below never comes from a negative number.
    if (dstCapacity <= 11 || srcLength < 0 || (src == nullptr && srcLength > 0) || dst == nullptr)
    {
        return -1;
    }
    unsigned char* out = static_cast<unsigned char*>(dst);
    int headerBytes = 0;
    if (withHeader)
    {
        std::memcpy(out, kFrameMagic, 4);
        WriteBigEndian32(out + 4, static_cast<uint32_t>(srcLength));
        headerBytes = kFrameExtra;
    }

    ZlibArena arena;
    z_stream stream;
    arena.Attach(stream);
    if (deflateInit(&stream, level) != Z_OK)
    {
        return -1;
    }
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(src));
    stream.avail_in = static_cast<uInt>(srcLength);
    stream.next_out = out + headerBytes;
    stream.avail_out = static_cast<uInt>(dstCapacity - headerBytes);
    int result = deflate(&stream, Z_FINISH);
    int produced = static_cast<int>(stream.total_out);
    // Ends the stream before the result is looked at, so blocks that went to the heap are freed on
    // failure too.
    deflateEnd(&stream);
    // With Z_FINISH, only Z_STREAM_END means that all input was taken and the whole stream fitted
    // into dst.
    if (result != Z_STREAM_END)
    {
        return -1;
    }
    return produced + headerBytes;
}

int ZlibHeaderLength(const void* data, int length)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (!HasZlibHeader(bytes, length))
    {
        return -1;
    }
    uint32_t stored = ReadBigEndian32(bytes + 4);
    // A length above INT_MAX has no place in the return type and counts as no header.
    return stored > uint32_t(INT_MAX) ? -1 : static_cast<int>(stored);
}

int ZlibUncompress(const void* src, int srcLength, void* dst, int dstCapacity)
{
    if (srcLength <= 0 || src == nullptr || dstCapacity < 0 || (dst == nullptr && dstCapacity > 0))
    {
        return -1;
    }
    const unsigned char* in = static_cast<const unsigned char*>(src);
    int room = dstCapacity;
    if (HasZlibHeader(in, srcLength))
    {
        uint32_t announced = ReadBigEndian32(in + 4);
        // Compared in 64 bits. Passing it also proves that announced fits an int, since it is no
        // larger than dstCapacity; 1000 announced against 999 of room fails here, before any
        // output.
        if (uint64_t(dstCapacity) < announced)
        {
            return -1;
        }
        // The frame may not inflate to more than it announced: the output stops there, and a stream that
        // runs on fails.
        room = static_cast<int>(announced);
        in += kFrameExtra;
        srcLength -= kFrameExtra;
    }

    ZlibArena arena;
    z_stream stream;
    arena.Attach(stream);
    if (inflateInit(&stream) != Z_OK)
    {
        return -1;
    }
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = static_cast<uInt>(srcLength);
    stream.next_out = static_cast<Bytef*>(dst);
    stream.avail_out = static_cast<uInt>(room);
    int result = inflate(&stream, Z_FINISH);
    int produced = static_cast<int>(stream.total_out);
    inflateEnd(&stream);
    // A truncated stream or one that needs more room does not reach Z_STREAM_END. A stream that
    // ends below the announced length succeeds, and the return value gives the real count.
    return result == Z_STREAM_END ? produced : -1;
}

// Sizes out for the worst case, compresses behind the first offset bytes, then trims the count to
// what was written. The bytes before offset are the caller's and are not written here.
bool Lz4Compress(const void* src, int length, Array<unsigned char>& out, int offset, bool withFooter)
{
    if (length < 0 || offset < 0 || (src == nullptr && length > 0))
    {
        out.SetCount(0);
        return false;
    }
    // LZ4's worst case is length + length / 255 + 16. A factor of 0.004 lies just above 1/255, and
    // the minimum of 1024 covers the constant 16 for shorter inputs, so the room is enough for
    // incompressible data.
    int slack = 1 + static_cast<int>(static_cast<float>(length) * 0.004f);
    if (slack < 1024)
    {
        slack = 1024;
    }
    int64_t room = int64_t(length) + slack;
    // Summed in 64 bits, footer included, so that the int counts below cannot overflow.
    if (int64_t(offset) + room + kFrameExtra > INT_MAX)
    {
        out.SetCount(0);
        return false;
    }
    out.SetCount(offset + static_cast<int>(room));
    char* dst = reinterpret_cast<char*>(out.GetData()) + offset;
    int block = LZ4_compress_default(static_cast<const char*>(src), dst, length, static_cast<int>(room));
    if (block <= 0)
    {
        out.SetCount(0);
        return false;
    }
    if (!withFooter)
    {
        out.SetCount(offset + block);
        return true;
    }
    out.SetCount(offset + block + kFrameExtra);
    // Fetched anew after the resize instead of derived from dst, so it does not depend on the
    // storage having stayed in place.
    unsigned char* footer = out.GetData() + offset + block;
    WriteBigEndian32(footer, static_cast<uint32_t>(length));
    std::memcpy(footer + 4, kFrameMagic, 4);
    return true;
}

int Lz4FooterLength(const void* data, int length)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (!HasLz4Footer(bytes, length))
    {
        return -1;
    }
    // The length sits just before the magic: in a 36-byte frame it takes bytes 28 to 31 and the
    // magic 32 to 35.
    uint32_t stored = ReadBigEndian32(bytes + length - kFrameExtra);
    return stored > uint32_t(INT_MAX) ? -1 : static_cast<int>(stored);
}

bool Lz4Decompress(const void* src, int length, Array<unsigned char>& out, int knownSize)
{
    const char* in = static_cast<const char*>(src);
    if (in == nullptr || length <= 0)
    {
        out.SetCount(0);
        return false;
    }
    // Here the whole input is taken as the block, so a footer must not be included. A block that
    // decodes to 0 bytes fails on this path but is accepted on the footer path.
    if (knownSize > 0)
    {
        out.SetCount(knownSize);
        int produced = LZ4_decompress_safe(in, reinterpret_cast<char*>(out.GetData()), length, knownSize);
        if (produced <= 0)
        {
            out.SetCount(0);
            return false;
        }
        out.SetCount(produced);
        return true;
    }

    // The footer's length is outside input: it must be one the block can decode to (an LZ4 block expands
    // at most 255-fold), and the block must decode to exactly that many bytes.
    int expected = Lz4FooterLength(src, length);
    int blockLength = length - kFrameExtra;
    // The expansion limit is applied before the array is sized: a 28-byte block can yield at most
    // 7140 bytes, so a footer claiming 0x7FFFFFFF is refused without allocating for it.
    if (expected < 0 || int64_t(expected) > int64_t(blockLength) * 255)
    {
        out.SetCount(0);
        return false;
    }
    out.SetCount(expected);
    // An empty array may have no storage; the decoder still needs a valid pointer for a 0-byte output.
    char empty = 0;
    char* dst = expected > 0 ? reinterpret_cast<char*>(out.GetData()) : &empty;
    int produced = LZ4_decompress_safe(in, dst, blockLength, expected);
    if (produced != expected)
    {
        out.SetCount(0);
        return false;
    }
    return true;
}

// Settles the size first, from the argument or the trailer, then decodes everything before the
// last 4 bytes. Those 4 bytes are left out of the input even when size is given. The result is
// judged by the return value; failures do not reset out.
bool LzmaDecompress(const void* data, int length, Array<unsigned char>& out, int size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (bytes == nullptr || length <= 4)
    {
        return false;
    }
    if (size < 1)
    {
        uint32_t stored = ReadBigEndian32(bytes + length - 4);
        // Checked while still unsigned, so a value above INT_MAX cannot turn negative in the cast.
        if (stored > uint32_t(LzmaMaxOutputSize))
        {
            return false;
        }
        size = static_cast<int>(stored);
    }
    if (size > LzmaMaxOutputSize)
    {
        return false;
    }
    int capacity = size + 1; // the extra byte shows a stream that runs on past the size
    out.SetCount(capacity);

    LzmaDecodeStream stream;
    stream.nextIn = bytes;
    stream.availIn = length - 4;
    stream.nextOut = out.GetData();
    stream.availOut = capacity;
    if (LzmaDecodeStream::Init(&stream) != LzmaDecodeStream::Ok)
    {
        return false;
    }
    // Decode until the stream ends or fails, the output space is used up (a stream that runs past the
    // size), or a step moves neither input nor output.
    int result;
    // The end takes an extra turn, because Decode reports progress for the step that reaches it.
    // With size 109 and a 109-byte stream, capacity 110 leaves one byte and the next step returns
    // StreamEnd; with size 108 the space is full after 109 bytes and the loop stops on
    // FinishProgress, a failure.
    for (;;)
    {
        uint64_t inBefore = stream.totalIn;
        uint64_t outBefore = stream.totalOut;
        result = LzmaDecodeStream::Decode(&stream, LzmaDecodeStream::Finish);
        stream.availOut = capacity - static_cast<int>(stream.totalOut);
        if (result != LzmaDecodeStream::FinishProgress || stream.availOut <= 0 ||
            (stream.totalIn == inBefore && stream.totalOut == outBefore))
        {
            break;
        }
    }
    LzmaDecodeStream::End(&stream);
    if (result != LzmaDecodeStream::StreamEnd)
    {
        return false;
    }
    out.SetCount(static_cast<int>(stream.totalOut));
    return true;
}

} // namespace TarnUtil

// The header is collected here so that the properties are checked before the decoder takes any memory;
// liblzma's LZMA-alone decoder then reads the header again and decodes the rest within the memory limit.
struct LzmaDecodeStream::State
{
    // 1 properties byte, 4 bytes of dictionary size and 8 bytes of uncompressed size.
    static const int kHeaderBytes = 13;
    unsigned char header[kHeaderBytes] = {};
    int collected = 0;
    uint64_t uncompressedSize = 0;
    unsigned lc = 0;
    unsigned lp = 0;
    unsigned pb = 0;
    uint32_t dictionarySize = 0;
    lzma_stream decoder = LZMA_STREAM_INIT;
    // Set once liblzma's decoder exists; End calls lzma_end only then.
    bool started = false;
    int fed = 0; // header bytes handed to liblzma
    // Set when liblzma reports the end, after which Decode answers without calling it again.
    bool ended = false;
};

namespace
{

int MapLzmaError(lzma_ret ret)
{
    // Other errors, including a stall for lack of input or output space, become DataError.
    return (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR) ? LzmaDecodeStream::MemoryError
                                                                 : LzmaDecodeStream::DataError;
}

// Properties byte: (pb * 5 + lp) * 9 + lc; liblzma takes lc + lp up to 4.
bool DecodeProperties(LzmaDecodeStream::State& state)
{
    // For 0x5D, which is 93: lc = 93 % 9 = 3, then 93 / 9 = 10 gives lp = 10 % 5 = 0 and pb = 10 /
    // 5 = 2. The highest valid byte is 224.
    unsigned value = state.header[0];
    if (value >= 9 * 5 * 5)
    {
        return false;
    }
    state.lc = value % 9;
    value /= 9;
    state.lp = value % 5;
    state.pb = value / 5;
    state.dictionarySize = uint32_t(state.header[1]) | (uint32_t(state.header[2]) << 8) |
                           (uint32_t(state.header[3]) << 16) | (uint32_t(state.header[4]) << 24);
    return state.lc + state.lp <= 4;
}

} // namespace

// Sets up only the state; liblzma's decoder is created in Decode once the header is complete. Each
// successful Init needs an End.
int LzmaDecodeStream::Init(LzmaDecodeStream* stream)
{
    stream->state = new (std::nothrow) State;
    return stream->state == nullptr ? MemoryError : Ok;
}

// Works in two stages: it gathers the 13 header bytes, over as many calls as they take, then
// passes that copy and after it the caller's input to liblzma. The caller's pointers, counts and
// totals are moved by what was really used.
int LzmaDecodeStream::Decode(LzmaDecodeStream* stream, int action)
{
    State* state = stream->state;
    if (state == nullptr)
    {
        return DataError;
    }
    while (state->collected < State::kHeaderBytes)
    {
        if (stream->availIn <= 0)
        {
            return NeedInput;
        }
        unsigned char byte = *stream->nextIn++;
        --stream->availIn;
        ++stream->totalIn;
        state->header[state->collected++] = byte;
        // Five bytes hold the properties and the dictionary size, so bad properties fail here,
        // before liblzma is set up.
        if (state->collected == 5 && !DecodeProperties(*state))
        {
            return DataError;
        }
        if (state->collected > 5)
        {
            // Little-endian: the sixth header byte goes to bits 0 to 7, the thirteenth to bits 56
            // to 63.
            state->uncompressedSize |= uint64_t(byte) << (8 * (state->collected - 6));
        }
        if (state->collected == State::kHeaderBytes)
        {
            lzma_ret ret = lzma_alone_decoder(&state->decoder, TarnUtil::LzmaMemoryLimit);
            if (ret != LZMA_OK)
            {
                return MapLzmaError(ret);
            }
            state->started = true;
        }
    }

    if (state->ended)
    {
        return action == Flush ? NeedInput : StreamEnd;
    }
    lzma_stream& decoder = state->decoder;
    size_t availOut = stream->availOut > 0 ? size_t(stream->availOut) : 0;
    decoder.next_out = stream->nextOut;
    decoder.avail_out = availOut;
    lzma_ret ret = LZMA_OK;
    // liblzma reads the header again from our copy; it parses it only while it has output space.
    if (state->fed < State::kHeaderBytes)
    {
        decoder.next_in = state->header + state->fed;
        decoder.avail_in = size_t(State::kHeaderBytes - state->fed);
        ret = lzma_code(&decoder, LZMA_RUN);
        state->fed = State::kHeaderBytes - static_cast<int>(decoder.avail_in);
    }
    size_t availIn = stream->availIn > 0 ? size_t(stream->availIn) : 0;
    size_t consumed = 0;
    // The caller's bytes may follow only after the whole header copy, or liblzma would see them
    // out of order.
    if (ret == LZMA_OK && state->fed == State::kHeaderBytes)
    {
        decoder.next_in = stream->nextIn;
        decoder.avail_in = availIn;
        // After LZMA_FINISH liblzma accepts no new input, so it is passed only when the input is
        // used up and the action is not Run.
        ret = lzma_code(&decoder, (availIn == 0 && action != Run) ? LZMA_FINISH : LZMA_RUN);
        // Counts the caller's bytes alone; the header bytes were added to totalIn as they were
        // collected.
        consumed = availIn - decoder.avail_in;
    }
    if (ret != LZMA_OK && ret != LZMA_STREAM_END)
    {
        return MapLzmaError(ret);
    }
    size_t produced = availOut - decoder.avail_out;
    stream->nextIn += consumed;
    stream->availIn -= static_cast<int>(consumed);
    stream->totalIn += consumed;
    stream->nextOut += produced;
    stream->availOut -= static_cast<int>(produced);
    stream->totalOut += produced;
    if (ret == LZMA_STREAM_END)
    {
        state->ended = true;
        // A step that reaches the end but still moved bytes reports progress, so the caller learns
        // of the end from the next call.
        if (consumed == 0 && produced == 0)
        {
            return action == Flush ? NeedInput : StreamEnd;
        }
    }
    return action == Run ? NeedInput : action == Flush ? FlushProgress : FinishProgress;
}

// May be called again or without a state, because the pointer is cleared after the delete.
int LzmaDecodeStream::End(LzmaDecodeStream* stream)
{
    if (stream->state != nullptr)
    {
        if (stream->state->started)
        {
            lzma_end(&stream->state->decoder);
        }
        delete stream->state;
        stream->state = nullptr;
    }
    return Ok;
}
