// The zlib, LZ4 and LZMA frames: decoders on any bytes (never writing past the output they were given),
// the streaming LZMA decoder fed in pieces agreeing with the whole-buffer one, and zlib and LZ4 frames
// written by the compressors read back the same.

#include "foundation/Compression.h"
#include "fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

using namespace TarnUtil;

namespace
{

// Runs the same bytes through all three decoders. The sizes are drawn first because the bytes take
// everything that remains.
void Decoders(FuzzedDataProvider& input)
{
    int capacity = input.ConsumeIntegralInRange<int>(0, 1 << 16);
    int knownSize = input.ConsumeIntegralInRange<int>(-1, 1 << 16);
    int lzmaSize = input.ConsumeIntegralInRange<int>(-1, 1 << 16);
    std::vector<unsigned char> bytes = input.ConsumeRemainingBytes<unsigned char>();
    const int length = static_cast<int>(bytes.size());

    // The extra byte keeps dst from being empty when capacity is 0; the decoder is told of
    // capacity alone.
    std::vector<unsigned char> dst(capacity + 1);
    int produced = ZlibUncompress(bytes.data(), length, dst.data(), capacity);
    FUZZ_CHECK(produced >= -1 && produced <= capacity);
    int announced = ZlibHeaderLength(bytes.data(), length);
    // Either call may report failure with a negative number, and then there is nothing to compare.
    if (announced >= 0 && produced >= 0)
        FUZZ_CHECK(produced <= announced);

    Array<unsigned char> out;
    if (Lz4Decompress(bytes.data(), length, out, knownSize))
    {
        // A positive knownSize is an upper bound on the output. With 0 or -1 the length comes from
        // the frame's footer and has to match exactly.
        if (knownSize > 0)
            FUZZ_CHECK(out.GetCount() <= knownSize);
        else
            FUZZ_CHECK(out.GetCount() == Lz4FooterLength(bytes.data(), length));
    }
    else
    {
        FUZZ_CHECK(out.GetCount() == 0);
    }

    // A size from the stream's trailer may ask for up to 64 MiB of output; beyond 64 KiB the run is held to
    // that, so that the time goes into decoding rather than into sizing and releasing large buffers.
    if (lzmaSize < 1 && length >= 4)
    {
        // Read high byte first: a trailer of 00 02 00 00 is 131072, which is above 65536, so
        // lzmaSize becomes 65536.
        const uint32_t trailer = (uint32_t(bytes[length - 4]) << 24) | (uint32_t(bytes[length - 3]) << 16) |
                                 (uint32_t(bytes[length - 2]) << 8) | bytes[length - 1];
        if (trailer > (1u << 16))
            lzmaSize = 1 << 16;
    }
    Array<unsigned char> whole;
    bool decoded = LzmaDecompress(bytes.data(), length, whole, lzmaSize);
    if (decoded && lzmaSize > 0)
        FUZZ_CHECK(whole.GetCount() <= lzmaSize);

    // The same stream (without the 4 trailing size bytes) through the streaming decoder in pieces.
    if (length > 4 && decoded)
    {
        LzmaDecodeStream stream;
        FUZZ_CHECK(LzmaDecodeStream::Init(&stream) == 0);
        // One byte more than the whole-buffer result, so that a streaming decoder producing too
        // much is caught by the totalOut check.
        std::vector<unsigned char> streamed(whole.GetCount() + 1);
        stream.nextIn = bytes.data();
        stream.nextOut = streamed.data();
        stream.availOut = static_cast<int>(streamed.size());
        int remaining = length - 4;
        int result = LzmaDecodeStream::NeedInput;
        unsigned piece = 1;
        while (result != LzmaDecodeStream::StreamEnd && result != LzmaDecodeStream::DataError)
        {
            int give = std::min<int>(remaining, static_cast<int>(piece));
            // The pieces grow as 1, 4, 13, 40, each cut to what remains, so both tiny and large
            // steps occur in one stream.
            piece = piece * 3 + 1;
            // Added rather than set, because input that Decode left unread still counts.
            stream.availIn += give;
            remaining -= give;
            int before = stream.availIn + stream.availOut;
            result = LzmaDecodeStream::Decode(&stream, remaining == 0 ? LzmaDecodeStream::Finish
                                                                      : LzmaDecodeStream::Run);
            // Once all input is handed over, a call that moves neither count would repeat forever.
            // Leaving here makes the StreamEnd check below fail unless the stream did end.
            if (remaining == 0 && stream.availIn + stream.availOut == before)
                break;
        }
        LzmaDecodeStream::End(&stream);
        FUZZ_CHECK(result == LzmaDecodeStream::StreamEnd);
        FUZZ_CHECK(stream.totalOut == static_cast<uint64_t>(whole.GetCount()));
        // An empty array may have a null pointer, which memcmp must not be given even for a length
        // of 0.
        FUZZ_CHECK(whole.GetCount() == 0 || std::memcmp(streamed.data(), whole.GetData(), whole.GetCount()) == 0);
    }
}

// Compresses the input with zlib and LZ4, with or without the stored length, and expects the same
// bytes back.
void RoundTrip(FuzzedDataProvider& input)
{
    const int level = input.ConsumeIntegralInRange<int>(0, 9);
    const bool header = input.ConsumeBool();
    const int offset = input.ConsumeIntegralInRange<int>(0, 16);
    std::vector<unsigned char> bytes = input.ConsumeRemainingBytes<unsigned char>();
    const int length = static_cast<int>(bytes.size());

    // Leaves room for data that does not shrink: 1000 bytes get a frame of 1000 + 10 + 64 = 1074.
    std::vector<unsigned char> frame(length + length / 100 + 64);
    int written = ZlibCompress(bytes.data(), length, frame.data(), static_cast<int>(frame.size()), level, header);
    FUZZ_CHECK(written > 0);
    if (header)
        FUZZ_CHECK(ZlibHeaderLength(frame.data(), written) == length);
    std::vector<unsigned char> back(length + 1);
    // The capacity is one above the length, so the decoder has to stop at the right place by
    // itself and not because the output is full.
    FUZZ_CHECK(ZlibUncompress(frame.data(), written, back.data(), length + 1) == length);
    FUZZ_CHECK(length == 0 || std::memcmp(back.data(), bytes.data(), length) == 0);

    Array<unsigned char> block;
    FUZZ_CHECK(Lz4Compress(bytes.data(), length, block, offset, header));
    // The frame starts at offset within block, so the decoders below are given the address and
    // length from there on.
    FUZZ_CHECK(block.GetCount() > offset);
    const int frameLength = block.GetCount() - offset;
    Array<unsigned char> out;
    if (header)
    {
        FUZZ_CHECK(Lz4FooterLength(block.GetData() + offset, frameLength) == length);
        FUZZ_CHECK(Lz4Decompress(block.GetData() + offset, frameLength, out, 0));
    }
    else if (length > 0)
    {
        // Without a footer the decoder has to be told the length. An empty input is skipped in
        // this form, since a known size of 0 would ask for the footer.
        FUZZ_CHECK(Lz4Decompress(block.GetData() + offset, frameLength, out, length));
    }
    if (header || length > 0)
    {
        FUZZ_CHECK(out.GetCount() == length);
        FUZZ_CHECK(length == 0 || std::memcmp(out.GetData(), bytes.data(), length) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Fuzz::RunMode(data, size, {&Decoders, &RoundTrip});
}
