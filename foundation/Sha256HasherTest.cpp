/*
 * Compares the hasher's output with known SHA-256 digests. The same message is fed whole, in
 * pieces and byte by byte, since the digest may depend only on the bytes and not on how they are
 * split. Another test follows the digest through Reset and Finalize.
 */
#include "foundation/Sha256Hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace
{

// Gives two lowercase digits per byte, high half first, to match the constants below.
std::string Hex(const Sha256Hasher::Digest& digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < digest.GetCount(); ++i)
    {
        unsigned char byte = digest.GetData()[i];
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Digests computed with Python's hashlib.
const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kTwoBlocks[] = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
const char kThousandA[] = "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3";
// The 896-bit message of the published examples, and one million 'a'.
const char kLong[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
    "mnopqrstnopqrstu";
const char kLongDigest[] = "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1";
const char kMillionA[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

} // namespace

TEST(Sha256HasherTest, EmptyMessage)
{
    Sha256Hasher hasher;
    // Length 0 adds nothing, whatever the pointer, so the result is the digest of the empty
    // message.
    hasher.Update("ignored", 0);
    EXPECT_EQ(Hex(hasher.Finalize()), kEmpty);
}

TEST(Sha256HasherTest, PiecesGiveTheSameDigestAsOneUpdate)
{
    Sha256Hasher whole;
    whole.Update("abc", 3);
    EXPECT_EQ(Hex(whole.Finalize()), kAbc);

    Sha256Hasher pieces;
    pieces.Update("a", 1);
    pieces.Update("bc", 2);
    EXPECT_EQ(Hex(pieces.Finalize()), kAbc);

    // A message that crosses the 64-byte block boundary, fed in uneven pieces.
    std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256Hasher crossing;
    // 13 bytes, then the other 43 of 56. Padding adds at least a marker byte and an 8-byte length,
    // 65 in all, so a second block is needed.
    crossing.Update(message.data(), 13);
    crossing.Update(message.data() + 13, static_cast<int>(message.size()) - 13);
    EXPECT_EQ(Hex(crossing.Finalize()), kTwoBlocks);
}

TEST(Sha256HasherTest, ResetStartsAnewAndKeepsTheOldDigestUntilFinalize)
{
    std::string thousand(1000, 'a');
    Sha256Hasher hasher;
    hasher.Update(thousand.data(), 1000);
    // Refers to the hasher's own array, so it shows what Reset and later Finalize calls do to it.
    const Sha256Hasher::Digest& digest = hasher.Finalize();
    EXPECT_EQ(Hex(digest), kThousandA);

    hasher.Reset();
    EXPECT_EQ(Hex(digest), kThousandA);
    EXPECT_EQ(Hex(hasher.Finalize()), kEmpty);

    hasher.Reset();
    // Discarded by the Reset that follows; it must not reach the digest.
    hasher.Update("abc", 3);
    hasher.Reset();
    hasher.Update(thousand.data(), 1000);
    EXPECT_EQ(Hex(hasher.Finalize()), kThousandA);
}

TEST(Sha256HasherTest, SplitsAroundTheBlockBoundary)
{
    const std::string message = kLong;
    ASSERT_EQ(message.size(), 112u);
    // Cuts next to the end of the first 64-byte block and at both ends of the message, where one
    // of the two updates has length 0.
    for (int split : {0, 1, 55, 56, 63, 64, 65, 111, 112})
    {
        SCOPED_TRACE(split);
        Sha256Hasher hasher;
        hasher.Update(message.data(), split);
        hasher.Update(message.data() + split, 112 - split);
        EXPECT_EQ(Hex(hasher.Finalize()), kLongDigest);
    }
    Sha256Hasher bytewise;
    for (char c : message)
        bytewise.Update(&c, 1);
    EXPECT_EQ(Hex(bytewise.Finalize()), kLongDigest);

    // One million 'a' in pieces of 1000, 64 and 63 bytes.
    std::string thousand(1000, 'a');
    // 1000 and 64 divide the million evenly; 63 leaves a last piece of one byte, which std::min
    // cuts to size.
    for (int piece : {1000, 64, 63})
    {
        SCOPED_TRACE(piece);
        Sha256Hasher million;
        for (int done = 0; done < 1000000; done += piece)
            million.Update(thousand.data(), std::min(piece, 1000000 - done));
        EXPECT_EQ(Hex(million.Finalize()), kMillionA);
    }
}
