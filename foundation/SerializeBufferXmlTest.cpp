/*
 * Checks the XML writer and reader against each other and against exact texts. Many cases build a
 * document with nested BeginElement and EndElement calls, print it, parse the result in the same
 * mode and walk it again, since the mode decides whether a named scalar is sought as an attribute
 * or as a child element. Others parse hand-written text to pin down the element stack, in which a
 * failed BeginElement still needs its EndElement, and the missing flag, which the reader sets when
 * something named is absent. Parse failures are observed through a log handler swapped in for the
 * length of a scope.
 */
#include "foundation/SerializeBufferXml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/Log.h"

using TarnUtil::CalendarTime;
using TarnUtil::IString;
using TarnUtil::List;
using TarnUtil::StringFixed;

namespace
{

// One captured log call. Channel and text are held as strings of their own, so they can be
// compared after the call has returned.
struct LoggedLine
{
    int level;
    std::string channel;
    std::string text;
};

// Replaces the global log handler for its own lifetime and puts the former one back at the end.
// Nested instances must therefore end in reverse order, as scopes do; while an inner one lives,
// the outer one receives nothing.
class CapturingLog : public TarnUtil::LogHandler
{
public:
    CapturingLog()
    {
        // The former handler has to be fetched before this one is installed, or the destructor
        // would put back this object itself.
        m_previous = TarnUtil::GetLogHandler();
        TarnUtil::SetLogHandler(this);
    }
    ~CapturingLog() override { TarnUtil::SetLogHandler(m_previous); }

    void OnLog(int level, const char* channel, const char* format, va_list args) override
    {
        // vsnprintf ends the text within the buffer, so a longer message is kept only up to its
        // first 4095 characters.
        char text[4096];
        std::vsnprintf(text, sizeof(text), format, args);
        lines.push_back({level, channel, text});
    }

    std::vector<LoggedLine> lines;

private:
    TarnUtil::LogHandler* m_previous;
};

// Prints into a fresh buffer on each call, because Print appends; the same writer can thus be
// printed several times and each result compared alone.
std::string Printed(SerializeBufferXml& writer, bool pretty)
{
    StringFixed<256> out;
    writer.Print(out, pretty);
    return out.c_str();
}

// Writes the same record in whichever form the writer's mode asks for, so that a test can compare
// the two printed shapes.
void WriteRecord(SerializeBufferXml& writer)
{
    writer.BeginElement("R");
    if (writer.IsAttributesMode())
    {
        writer.AddIntAttribute("Version", 3);
        // The temporary string is gone after this statement, long before Print. That works because
        // the typed writers copy their value texts; AddAttribute would keep a reference to it.
        writer.AddStringAttribute("Name", StringFixed<32>("abc"));
    }
    else
    {
        writer.AddIntElement("Version", 3);
        writer.AddStringElement("Name", StringFixed<32>("abc"));
    }
    writer.EndElement();
}

std::vector<std::string> ToVector(const List<IString<char>>& list)
{
    std::vector<std::string> items;
    for (const IString<char>& item : list)
    {
        items.push_back(item.c_str());
    }
    return items;
}

} // namespace

// Pins the exact output of both modes, compact and pretty.
TEST(SerializeBufferXmlTest, RecordPrintsAsAttributesOrChildElements)
{
    SerializeBufferXml attributes(true);
    WriteRecord(attributes);
    // A record with attributes alone has no child nodes, so it closes itself with "/>".
    EXPECT_EQ(Printed(attributes, false), "<R Version=\"3\" Name=\"abc\"/>");

    SerializeBufferXml elements(false);
    WriteRecord(elements);
    EXPECT_EQ(Printed(elements, false), "<R><Version>3</Version><Name>abc</Name></R>");
    // An element that holds just text stays on one line, so indenting adds nothing to its value.
    // The text ends in two line breaks: one follows the root element, the other the document node.
    EXPECT_EQ(Printed(elements, true), "<R>\n\t<Version>3</Version>\n\t<Name>abc</Name>\n</R>\n\n");

    // Print appends.
    StringFixed<64> out("x");
    attributes.Print(out, false);
    EXPECT_STREQ(out.c_str(), "x<R Version=\"3\" Name=\"abc\"/>");
}

// Writes each scalar type once, then reads it back from the compact and the pretty print in both
// modes.
TEST(SerializeBufferXmlTest, TypedValuesRoundTripInBothModes)
{
    // Holds the five characters that XML escapes, and two adjacent spaces that would shrink to one
    // if white space were normalized.
    const StringFixed<64> tricky("a<b&c\"d'e>f  g");
    CalendarTime when;
    when.year = 2024;
    when.month = 2;
    when.day = 29;
    when.hour = 13;
    when.minute = 5;
    when.second = 9;
    for (bool mode : {true, false})
    {
        SerializeBufferXml writer(mode);
        writer.BeginElement("Root");
        writer.BeginElement("Rec");
        if (mode)
        {
            writer.AddIntAttribute("N", -42);
            writer.AddBoolAttribute("On", true);
            writer.AddBoolAttribute("Off", false);
            writer.AddStringAttribute("S", tricky);
            writer.AddTimeAttribute("T", when);
        }
        else
        {
            writer.AddIntElement("N", -42);
            writer.AddBoolElement("On", true);
            writer.AddBoolElement("Off", false);
            writer.AddStringElement("S", tricky);
            writer.AddTimeElement("T", when);
        }
        writer.EndElement();
        writer.BeginElement("Text");
        writer.AddStringText(tricky);
        writer.EndElement();
        // The EndElement before this one left Text; this one leaves Root.
        writer.EndElement();

        for (bool pretty : {false, true})
        {
            StringFixed<1024> xml;
            writer.Print(xml, pretty);
            if (mode)
            {
                // Time fields are padded with zeros to a fixed width: month 2 prints as 02 and
                // minute 5 as 05.
                EXPECT_NE(std::string(xml.c_str()).find("T=\"2024-02-29T13:05:09Z\""), std::string::npos);
            }

            UnSerializeBufferXml reader;
            ASSERT_TRUE(reader.Parse(xml.c_str(), mode)) << xml.c_str();
            ASSERT_TRUE(reader.BeginElement("Root"));
            ASSERT_TRUE(reader.BeginElement("Rec"));
            int n = 0;
            // Both start as the opposite of what is expected, so a read that left them unchanged
            // would fail the checks below.
            bool on = false, off = true;
            StringFixed<64> s;
            CalendarTime t;
            EXPECT_TRUE(reader.ReadInt("N", n));
            EXPECT_TRUE(reader.ReadBool("On", on));
            EXPECT_TRUE(reader.ReadBool("Off", off));
            EXPECT_TRUE(reader.ReadString("S", s));
            EXPECT_TRUE(reader.ReadTime("T", t));
            EXPECT_EQ(n, -42);
            EXPECT_TRUE(on);
            EXPECT_FALSE(off);
            EXPECT_STREQ(s.c_str(), tricky.c_str());
            EXPECT_EQ(t.year, 2024);
            EXPECT_EQ(t.month, 2);
            EXPECT_EQ(t.day, 29);
            EXPECT_EQ(t.hour, 13);
            EXPECT_EQ(t.minute, 5);
            EXPECT_EQ(t.second, 9);
            // Steps back from Rec to Root. Text is a child of Root, and BeginElement searches only
            // the children of the current element.
            EXPECT_TRUE(reader.EndElement(false));
            ASSERT_TRUE(reader.BeginElement("Text"));
            // A null name reads the current element's own text, in attributes mode too.
            EXPECT_TRUE(reader.ReadString(nullptr, s));
            EXPECT_STREQ(s.c_str(), tricky.c_str());
            reader.EndElement(false);
            reader.EndElement(false);
            // The flag gathers over the whole walk, so one check at the end covers all the reads
            // above.
            EXPECT_FALSE(reader.IsMissing());
        }
    }
}

// The parser drops texts of white space alone unless the reader keeps them.
TEST(SerializeBufferXmlTest, TextsOfOnlyWhiteSpaceReadBackWhole)
{
    // Spaces, a tab and both line break characters, with one ordinary item between them, so that a
    // dropped or altered blank item shows up in the comparison.
    List<IString<char>> items;
    for (const char* item : {" ", "\t\n", "a", "  \r\n "})
        items.Add(IString<char>(item));
    // The pretty print puts line breaks and tabs between elements. These must not turn into text,
    // while the blanks inside S and the items must survive.
    for (bool pretty : {false, true})
    {
        SerializeBufferXml writer(false);
        writer.BeginElement("Root");
        writer.AddStringElement("S", StringFixed<8>("  "));
        SerializeXml::WriteStringList(writer, "L", items, "I", nullptr);
        writer.EndElement();
        StringFixed<256> xml;
        writer.Print(xml, pretty);

        UnSerializeBufferXml reader;
        ASSERT_TRUE(reader.Parse(xml.c_str(), false)) << xml.c_str();
        ASSERT_TRUE(reader.BeginElement("Root"));
        StringFixed<16> s;
        EXPECT_TRUE(reader.ReadString("S", s));
        EXPECT_STREQ(s.c_str(), "  ");
        List<IString<char>> back;
        SerializeXml::ReadStringList(reader, "L", back, "I", nullptr);
        EXPECT_EQ(ToVector(back), (std::vector<std::string>{" ", "\t\n", "a", "  \r\n "})) << xml.c_str();
    }

    // Blank runs elsewhere keep their meaning: inside attribute values and CDATA sections, between
    // elements, and in empty elements.
    UnSerializeBufferXml reader;
    // The attribute value and the CDATA section both contain "> </", which looks just like a blank
    // text between two tags. Neither may be taken for one.
    ASSERT_TRUE(reader.Parse("<R x=\"> </\">\n <C><![CDATA[> </]]></C> <E/>\n</R>", true));
    ASSERT_TRUE(reader.BeginElement("R"));
    EXPECT_STREQ(reader.GetAttribute("x"), "> </");
    EXPECT_STREQ(reader.GetElementText("C"), "> </");
    EXPECT_STREQ(reader.GetElementText("E"), "");
    // R has only blank runs between its children, and these do not count as its text. The result
    // is an empty string and not null, because R itself exists.
    EXPECT_STREQ(reader.GetText(), "");
}

// Covers how lengths and NULs bound the written texts, and entering the current element a second
// time.
TEST(SerializeBufferXmlTest, StringElementStopsAtNulAndCdataIsWritten)
{
    StringFixed<32> withNul;
    // The explicit length keeps the NUL and "cd" in the string, which has 5 characters.
    // AddStringElement still writes just "ab".
    withNul.Assign("ab\0cd", 5);
    SerializeBufferXml writer(false);
    writer.BeginElement("R");
    writer.AddStringElement("S", withNul);
    writer.AddElementWithText("C", "x<y&z", 5, true);
    // The length decides, not the terminator: 2 of the 5 characters are written, giving A="12".
    // The attribute lands in the start tag although child elements were added before it.
    writer.AddAttribute("A", "12345", 2);
    writer.BeginElement(nullptr); // the current element again
    writer.AddAttribute("B", "", 0);
    // Leaves the second entry for R. The first is still on the stack and needs the EndElement that
    // follows.
    writer.EndElement();
    writer.EndElement();
    EXPECT_EQ(Printed(writer, false), "<R A=\"12\" B=\"\"><S>ab</S><C><![CDATA[x<y&z]]></C></R>");
}

// Runs the list helpers through three layouts and checks both the exact text and the items read
// back.
TEST(SerializeBufferXmlTest, ListsRoundTripInDocumentOrder)
{
    List<IString<char>> items;
    items.Add(IString<char>("a"));
    items.Add(IString<char>(""));
    items.Add(IString<char>("c&d"));
    // One layout: the mode, the name of the scalar inside each item (null when the item's own text
    // is the value) and the expected print. The empty second item must keep its element, or the
    // list would come back one item short.
    struct Case
    {
        bool attributesMode;
        const char* valueName;
        const char* printed;
    } cases[] = {
        {false, nullptr, "<L><IsList>1</IsList><I>a</I><I></I><I>c&amp;d</I></L>"},
        {false, "V", "<L><IsList>1</IsList><I><V>a</V></I><I><V></V></I><I><V>c&amp;d</V></I></L>"},
        {true, "V", "<L IsList=\"1\"><I V=\"a\"/><I V=\"\"/><I V=\"c&amp;d\"/></L>"},
    };
    for (const Case& c : cases)
    {
        SerializeBufferXml writer(c.attributesMode);
        SerializeXml::WriteStringList(writer, "L", items, "I", c.valueName);
        std::string xml = Printed(writer, false);
        EXPECT_EQ(xml, c.printed);

        UnSerializeBufferXml reader;
        ASSERT_TRUE(reader.Parse(xml.c_str(), c.attributesMode));
        List<IString<char>> back;
        // Must be gone after the read, which replaces the contents and does not append.
        back.Add(IString<char>("stale"));
        SerializeXml::ReadStringList(reader, "L", back, "I", c.valueName);
        EXPECT_EQ(ToVector(back), (std::vector<std::string>{"a", "", "c&d"})) << xml;
        EXPECT_FALSE(reader.IsMissing()) << xml;
        // The stack is back at the top: the list can be found again.
        EXPECT_TRUE(reader.BeginElement("L"));
    }
}

// Separates two cases that both set the missing flag: a list found without items, and a list not
// found at all.
TEST(SerializeBufferXmlTest, EmptyListKeepsOnlyItsMarkerAndReadsAsMissing)
{
    List<IString<char>> none;
    SerializeBufferXml writer(true);
    SerializeXml::WriteStringList(writer, "L", none, "I", "V");
    std::string xml = Printed(writer, false);
    EXPECT_EQ(xml, "<L IsList=\"1\"/>");

    UnSerializeBufferXml reader;
    ASSERT_TRUE(reader.Parse(xml.c_str(), true));
    List<IString<char>> back;
    back.Add(IString<char>("stale"));
    SerializeXml::ReadStringList(reader, "L", back, "I", "V");
    // L was found, so the old content is dropped even though there is no item to replace it.
    EXPECT_TRUE(back.IsEmpty());
    EXPECT_TRUE(reader.IsMissing());
    // Works only if the read has left L again; from inside L the search would look among its
    // children and fail.
    EXPECT_TRUE(reader.BeginElement("L"));

    // A list that is not there leaves the output alone.
    UnSerializeBufferXml other;
    ASSERT_TRUE(other.Parse("<Doc/>", true));
    ASSERT_TRUE(other.BeginElement("Doc"));
    back.Add(IString<char>("kept"));
    SerializeXml::ReadStringList(other, "L", back, "I", "V");
    EXPECT_EQ(ToVector(back), std::vector<std::string>{"kept"});
    EXPECT_TRUE(other.IsMissing());
    EXPECT_TRUE(other.EndElement(false));
}

// Walks one document by hand to pin down entities, sibling steps, CDATA and the entries of the
// stack.
TEST(SerializeBufferXmlTest, ReaderWalksAHandWrittenDocument)
{
    // Starts with a UTF-8 byte order mark and an XML declaration; neither may keep Doc from being
    // found.
    const char* xml = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"
                      "<Doc a=\"&lt;&#65;&#x42;\" e=\"\">\n"
                      "  <I>1</I><X>skip</X><I> two </I>\n"
                      "  <C><![CDATA[x<y]]></C>\n"
                      "  <Empty/>\n"
                      "</Doc>";
    UnSerializeBufferXml reader;
    ASSERT_TRUE(reader.Parse(xml, true));
    ASSERT_TRUE(reader.BeginElement("Doc"));
    // Three kinds of reference are decoded: the named &lt; gives "<", the decimal 65 gives "A" and
    // the hexadecimal 42, which is 66, gives "B".
    EXPECT_STREQ(reader.GetAttribute("a"), "<AB");
    EXPECT_STREQ(reader.GetAttribute("e"), "");
    // Attribute names compare with case. Null means absent, whereas the empty attribute above
    // gives an empty string.
    EXPECT_EQ(reader.GetAttribute("A"), nullptr);

    // Siblings of the same name, in document order, skipping other elements.
    ASSERT_TRUE(reader.BeginElement("I"));
    EXPECT_STREQ(reader.GetText(), "1");
    ASSERT_TRUE(reader.EndElement(true));
    // The step passed over X, and the blanks around the word are kept.
    EXPECT_STREQ(reader.GetText(), " two ");
    // There is no third I, so the entry becomes an empty one but stays on the stack.
    EXPECT_FALSE(reader.EndElement(true));
    EXPECT_EQ(reader.GetText(), nullptr); // the empty entry
    // Fails inside the empty entry and pushes another, so two EndElement calls are needed to get
    // back to Doc.
    EXPECT_FALSE(reader.BeginElement("I"));
    EXPECT_TRUE(reader.EndElement(false));
    EXPECT_TRUE(reader.EndElement(false));

    // CDATA: the element's text from its parent, but not as the element's own text.
    EXPECT_STREQ(reader.GetElementText("C"), "x<y");
    EXPECT_STREQ(reader.GetElementText("Empty"), "");
    EXPECT_EQ(reader.GetElementText("None"), nullptr);
    ASSERT_TRUE(reader.BeginElement("C"));
    EXPECT_STREQ(reader.GetText(), "");
    reader.EndElement(false);

    // Null enters the current element itself.
    ASSERT_TRUE(reader.BeginElement(nullptr));
    EXPECT_STREQ(reader.GetAttribute("a"), "<AB");
    reader.EndElement(false);
    reader.EndElement(false);
}

// Covers names that differ in case, values stored in the other mode's form, and searches below an
// empty entry.
TEST(SerializeBufferXmlTest, MissingValuesSetTheFlagAndKeepTheOutput)
{
    UnSerializeBufferXml reader;
    ASSERT_TRUE(reader.Parse("<R Version=\"7\"><Name>n</Name></R>", true));
    EXPECT_FALSE(reader.BeginElement("r")); // names compare with case
    EXPECT_TRUE(reader.IsMissing());
    // The failed BeginElement pushed an entry, and ending it succeeds.
    EXPECT_TRUE(reader.EndElement(false));

    UnSerializeBufferXml elements;
    ASSERT_TRUE(elements.Parse("<R Version=\"7\"><Name>n</Name></R>", false));
    ASSERT_TRUE(elements.BeginElement("R"));
    int version = 99;
    StringFixed<32> name("before");
    EXPECT_TRUE(elements.ReadString("Name", name));
    EXPECT_FALSE(elements.IsMissing());
    EXPECT_FALSE(elements.ReadInt("Version", version)); // an attribute, but the reader wants elements
    EXPECT_EQ(version, 99);
    EXPECT_TRUE(elements.IsMissing());

    // Inside an empty entry nothing is found.
    EXPECT_FALSE(elements.BeginElement("Nope"));
    // Name does exist under R, but the current entry is the empty one for Nope. The two failures
    // leave two entries to end before R is current again.
    EXPECT_FALSE(elements.BeginElement("Name"));
    EXPECT_EQ(elements.GetElementText("Name"), nullptr);
    elements.EndElement(false);
    elements.EndElement(false);
    EXPECT_STREQ(elements.GetElementText("Name"), "n");
}

// Checks the two log lines of a failed parse and the state the reader is left in.
TEST(SerializeBufferXmlTest, MalformedTextFailsWithTwoFatalLines)
{
    CapturingLog log;
    UnSerializeBufferXml reader;
    EXPECT_FALSE(reader.Parse("  junk<R/>", true));
    EXPECT_TRUE(reader.IsParseFailed());
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0].level, TarnUtil::LogLevelFatal);
    EXPECT_EQ(log.lines[0].channel, "SerializeBufferXmlErrors.log");
    // The parser's line quotes the text from where it stopped, behind the leading blanks. The
    // reader's own line below quotes the whole input, so its two blanks follow the one after the
    // equals sign.
    EXPECT_EQ(log.lines[0].text,
              "parse_error_handler fatal error failed to parse xml - error = expected <, xmlText=junk<R/>");
    EXPECT_EQ(log.lines[1].level, TarnUtil::LogLevelFatal);
    EXPECT_EQ(log.lines[1].channel, "SerializeBufferXmlErrors.log");
    EXPECT_EQ(log.lines[1].text,
              "UnSerializeBufferXml fatal error failed to parse xml - xmlText =   junk<R/>");

    // Without a document every operation fails and the typed readers set missing.
    EXPECT_FALSE(reader.BeginElement("R"));
    EXPECT_FALSE(reader.EndElement(false));
    EXPECT_EQ(reader.GetAttribute("a"), nullptr);
    EXPECT_EQ(reader.GetElementText("a"), nullptr);
    EXPECT_EQ(reader.GetText(), nullptr);
    // Failed navigation and plain getters without a document leave the flag alone; the ReadInt
    // below is what sets it.
    EXPECT_FALSE(reader.IsMissing());
    int value = 5;
    EXPECT_FALSE(reader.ReadInt("a", value));
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(reader.IsMissing());

    // Other errors fail the same way, whatever the parser's text.
    for (const char* bad : {"<R><A></R>", "<R a=\"1></R>", "<R>&bogus;</R>x", "<R"})
    {
        // Takes over from the outer handler for this pass, so the count of two covers this input
        // alone.
        CapturingLog more;
        UnSerializeBufferXml other;
        EXPECT_FALSE(other.Parse(bad, false)) << bad;
        ASSERT_EQ(more.lines.size(), 2u) << bad;
        EXPECT_EQ(more.lines[1].text,
                  std::string("UnSerializeBufferXml fatal error failed to parse xml - xmlText = ") + bad);
    }
}

// Sends a document larger than the reader's 32768-character text buffer through both directions.
TEST(SerializeBufferXmlTest, LongDocumentsLeaveTheInlineBuffer)
{
    List<IString<char>> items;
    std::vector<std::string> expected;
    // In the pretty print an item with a four-digit number takes 33 characters on three lines, so
    // the 3000 of them alone make 99000.
    for (int i = 0; i < 4000; ++i)
    {
        StringFixed<32> item;
        item.Format("item-%d", i);
        items.Add(item);
        expected.push_back(item.c_str());
    }
    SerializeBufferXml writer(false);
    writer.BeginElement("Doc");
    SerializeXml::WriteStringList(writer, "L", items, "I", "V");
    writer.EndElement();
    IString<char> xml;
    writer.Print(xml, true);
    // Guards the purpose of the test: with a shorter text, the rest would pass without ever
    // outgrowing the buffer.
    ASSERT_GT(xml.GetLength(), 32768);

    UnSerializeBufferXml reader;
    ASSERT_TRUE(reader.Parse(xml.c_str(), false));
    ASSERT_TRUE(reader.BeginElement("Doc"));
    List<IString<char>> back;
    SerializeXml::ReadStringList(reader, "L", back, "I", "V");
    EXPECT_EQ(ToVector(back), expected);
    EXPECT_FALSE(reader.IsMissing());
}
