/*
 * Checks the reading of replies from bytes to callbacks. Reply writes a BXL2 document, Feed passes
 * it to a real parser wired to the reply callbacks, and Record collects the calls that come out in
 * g_calls. A test keeps one parser and one reply state, so its successive Feed calls act like
 * successive replies on one connection.
 */
#include "uploader/kivra/kivra_reply.h"

#include "uploader/binxml/binxml_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{

struct Call
{
    int state;
    bool fresh;
    std::optional<std::string> text;
    bool operator==(const Call&) const = default;
};

// Global because zelKivraServerMessageFn carries no user argument. SetUp empties it, so a test
// sees only its own calls.
std::vector<Call> g_calls;

bool Record(int state, bool fresh, const char* text)
{
    // The text is copied, so comparing it later does not depend on the pointer; nullopt keeps a
    // null text apart from an empty one.
    g_calls.push_back({state, fresh, text ? std::optional<std::string>(text) : std::nullopt});
    return false;
}

// Server replies, built with the writer; what is tested is how the client reads them.
struct Reply
{
    alignas(8) unsigned char memory[256];
    zelBinxmlWriter* writer;
    std::vector<unsigned char> bytes;
    Reply()
    {
        zelBinxmlWriterCallbacks callbacks{&Sink, nullptr, nullptr};
        // The writer keeps `this` as its sink's user data, so a Reply must stay where it was
        // built. Chained calls return references and Done returns a copy of the bytes.
        writer = zelBinxmlWriterCreate(memory, sizeof(memory), &callbacks, this);
        zelBinxmlWriterBeginDocument(writer);
        // Stays open until Done, so the elements added in between are children of this root.
        zelBinxmlWriterBeginElementByName(writer, "kivrastream");
    }
    static uint32_t Sink(void* user, const void* data, uint32_t count)
    {
        auto* p = static_cast<const unsigned char*>(data);
        static_cast<Reply*>(user)->bytes.insert(static_cast<Reply*>(user)->bytes.end(), p, p + count);
        return count;
    }
    Reply& Text(const char* element, const char* text)
    {
        zelBinxmlWriterBeginElementByName(writer, element);
        zelBinxmlWriterTextString(writer, text, static_cast<uint32_t>(std::strlen(text)));
        zelBinxmlWriterEndElement(writer);
        return *this;
    }
    // Passing false builds a number of the type that the reply reader ignores for a session id.
    Reply& Number(const char* element, uint32_t value, bool asType2 = true)
    {
        zelBinxmlWriterBeginElementByName(writer, element);
        if (asType2)
            zelBinxmlWriterTextType2(writer, &value, 1);
        else
            zelBinxmlWriterTextType1(writer, &value, 1);
        zelBinxmlWriterEndElement(writer);
        return *this;
    }
    std::vector<unsigned char> Done()
    {
        zelBinxmlWriterEndElement(writer);
        zelBinxmlWriterEndDocument(writer);
        return bytes;
    }
};

class KivraReplyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        g_calls.clear();
        zelKivraReplyInit(&state, 0, &Record);
        zelBinxmlSaxCallbacks callbacks;
        zelKivraReplyFillCallbacks(&callbacks);
        readerMemory.resize(zelBinxmlSaxGetSize() + 0xFFFC);
        // The reply callbacks take the reply state as their user data.
        sax = zelBinxmlSaxCreate(readerMemory.data(), readerMemory.size(), &callbacks, &state);
    }
    int Feed(const std::vector<unsigned char>& bytes)
    {
        return zelBinxmlSaxParse(sax, bytes.data(), bytes.size());
    }

    // The parser holds the address of this state, so both live in the fixture.
    zelKivraReplyState state;
    std::vector<unsigned char> readerMemory;
    zelBinxmlSax* sax = nullptr;
};

TEST_F(KivraReplyTest, QueuedStatusThenMessagesReportFreshOnlyOnce)
{
    // The second document has no status: the state stays 1 from the first, and fresh is already
    // used up.
    EXPECT_EQ(Feed(Reply().Text("status", "Queued for symbols").Text("message", "waiting").Done()), 0);
    EXPECT_EQ(Feed(Reply().Text("message", "still waiting").Done()), 0);
    EXPECT_EQ(Feed(Reply().Text("status", "Complete").Text("message", "done").Done()), 0);
    EXPECT_EQ(g_calls,
              (std::vector<Call>{{1, true, "waiting"}, {1, false, "still waiting"}, {2, true, "done"}}));
}

TEST_F(KivraReplyTest, AnotherStatusReportsAtOnceAndKeepsTheFreshFlag)
{
    // The status makes a call of its own with a null text. It leaves fresh set, so the message's
    // call reports true as well.
    EXPECT_EQ(Feed(Reply().Text("status", "Failed").Text("message", "no symbols").Done()), 0);
    EXPECT_EQ(g_calls, (std::vector<Call>{{0, true, std::nullopt}, {0, true, "no symbols"}}));
}

TEST_F(KivraReplyTest, SessionIdOnlyFromAnUnsignedNumber)
{
    Feed(Reply().Text("sessionid", "77").Done());
    EXPECT_EQ(state.sessionId.load(), 0u);
    Feed(Reply().Number("sessionid", 88, false).Done());
    EXPECT_EQ(state.sessionId.load(), 0u);
    Feed(Reply().Number("sessionid", 0xDEADBEEF).Done());
    EXPECT_EQ(state.sessionId.load(), 0xDEADBEEFu);
    // Texts outside the elements of interest, and the core status, change nothing.
    Feed(Reply().Number("counter", 5).Text("corestatus", "Queued").Text("other", "Complete").Done());
    EXPECT_EQ(state.sessionId.load(), 0xDEADBEEFu);
    EXPECT_EQ(state.callstackState, 0);
    EXPECT_FALSE(state.fresh);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(KivraReplyTest, ABrokenReplyStopsTheReaderForGood)
{
    std::vector<unsigned char> broken = Reply().Text("status", "Queued").Done();
    // Spoils the fourth byte of the header, so the document is rejected before a node reaches the
    // callbacks.
    broken[3] = '1';
    // The fixture sets no error callback, so the parser's complaints go to the error stream.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Feed(broken), 1);
    // This document is well formed, yet fails because the parser does not recover from the earlier
    // one.
    EXPECT_EQ(Feed(Reply().Text("status", "Complete").Text("message", "x").Done()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "binary stream header does not match BXL2\n"
              "zelBinxmlSaxParse() called on a sax parser in an invalid state\n");
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(state.callstackState, 0);
}

} // namespace
