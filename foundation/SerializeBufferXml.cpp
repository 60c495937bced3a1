/*
 * Writes values into a rapidxml document and prints it, and parses text back into a document to
 * read values from. Both directions keep a stack of entered elements whose last entry is where
 * values are added or looked up, so BeginElement and EndElement calls must pair up. The writer
 * copies values into its string pool, because the nodes keep pointers and not text; the reader's
 * nodes point into m_text, which must stay unchanged while the document is in use. A mode flag
 * chooses between attributes and child elements, and both sides must use the same one.
 */
#include "foundation/SerializeBufferXml.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include "foundation/Log.h"
#include "foundation/Text.h"

using rapidxml::xml_attribute;
using rapidxml::xml_document;
using rapidxml::xml_node;

namespace
{

// Nodes keep this pointer as their name, so it needs storage that outlasts the document.
const char kIsList[] = "IsList";

int Length(const char* text)
{
    return text == nullptr ? 0 : static_cast<int>(std::strlen(text));
}

bool IsXmlBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Index of the first character after the first occurrence of end at or after from (the text's length
// when there is none).
size_t After(const std::string& text, size_t from, const char* end)
{
    size_t at = text.find(end, from);
    return at == std::string::npos ? text.size() : at + std::strlen(end);
}

// The parser drops a text that is nothing but white space, so an element holding " " would read back
// empty. The last character of every such text between a start tag and its closing tag is written as a
// character reference, which the parser turns back into that character, and the whole text is kept.
// Comments, CDATA sections, processing instructions and quoted attribute values are passed over.
std::string KeepBlankTexts(const std::string& text)
{
    std::string out;
    // Everything before this index is already in out; if it is still 0 at the end, nothing was
    // changed and the text is returned as it came.
    size_t copied = 0;
    size_t i = 0;
    while (i < text.size())
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }
        if (text.compare(i, 4, "<!--") == 0)
        {
            i = After(text, i + 4, "-->");
            continue;
        }
        if (text.compare(i, 9, "<![CDATA[") == 0)
        {
            i = After(text, i + 9, "]]>");
            continue;
        }
        if (text.compare(i, 2, "<?") == 0)
        {
            i = After(text, i + 2, "?>");
            continue;
        }
        const bool startTag = i + 1 < text.size() && text[i + 1] != '/' && text[i + 1] != '!';
        // To the end of the tag, past quoted attribute values.
        char quote = 0;
        for (++i; i < text.size() && (quote != 0 || text[i] != '>'); ++i)
        {
            if (quote == 0 && (text[i] == '"' || text[i] == '\''))
                quote = text[i];
            else if (text[i] == quote)
                quote = 0;
        }
        // A tag without an end stops the scan, and the rest of the text is copied unchanged for
        // the parser to judge.
        if (i >= text.size())
            break;
        const bool empty = text[i - 1] == '/';
        ++i;
        if (!startTag || empty)
            continue;
        size_t end = i;
        while (end < text.size() && IsXmlBlank(text[end]))
            ++end;
        // Only blanks that reach a closing tag are an element's whole text; those before a child
        // or other text stay as they are. With two spaces at indexes 3 and 4, end is 5: the first
        // space is copied, the second becomes &#32; and copied moves to 5.
        if (end > i && text.compare(end, 2, "</") == 0)
        {
            out.append(text, copied, end - 1 - copied);
            out += "&#" + std::to_string(static_cast<int>(text[end - 1])) + ";";
            copied = end;
        }
        i = end;
    }
    if (copied == 0)
        return text;
    out.append(text, copied, std::string::npos);
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Writer

SerializeBufferXml::SerializeBufferXml(bool attributesMode)
    : m_attributesMode(attributesMode), m_document(new xml_document<char>())
{
}

SerializeBufferXml::~SerializeBufferXml()
{
    delete m_document;
}

// With nothing entered, the document itself is the parent, so the first named element becomes the
// root.
xml_node<char>* SerializeBufferXml::Current() const
{
    return m_stack.IsEmpty() ? m_document : m_stack.GetLast()->value.node;
}

// The nodes keep the pointers they are given, so text from a local buffer or a caller's string has
// to be copied first. One extra byte holds the terminator; with length 0 the text is not read and
// may be null.
const char* SerializeBufferXml::CopyText(const char* text, int length)
{
    char* copy = static_cast<char*>(m_stringPool.Allocate(length + 1));
    if (length > 0)
    {
        std::memcpy(copy, text, static_cast<size_t>(length));
    }
    copy[length] = 0;
    return copy;
}

const char* SerializeBufferXml::FormatTime(const TarnUtil::CalendarTime& value, int& length)
{
    // Even six values of 11 characters, with 6 separators and the terminator, take 73 bytes, so
    // nothing is cut off. Fields are padded with zeros: year 987 becomes 0987.
    char text[96];
    length = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", value.year, value.month,
                           value.day, value.hour, value.minute, value.second);
    return CopyText(text, length);
}

bool SerializeBufferXml::BeginElement(const char* name)
{
    xml_node<char>* current = Current();
    if (name == nullptr)
    {
        // Without a name no element is made: the current node is entered a second time, so that
        // the matching EndElement removes this entry and not the parent's.
        m_stack.Add(SerializeXml::SerializeStackElement{current, false});
        return true;
    }
    xml_node<char>* element = m_document->allocate_node(rapidxml::node_element);
    element->name(name, static_cast<size_t>(Length(name)));
    current->append_node(element);
    m_stack.Add(SerializeXml::SerializeStackElement{element, true});
    return true;
}

bool SerializeBufferXml::EndElement()
{
    if (!m_stack.IsEmpty())
    {
        m_stack.Remove(m_stack.GetLast());
    }
    return true;
}

// Neither name nor value is copied here, so both must stay valid while the document is in use; the
// typed methods pass their values through CopyText first. A null value or a length of 0 or less
// gives an empty attribute.
void SerializeBufferXml::AddAttribute(const char* name, const char* value, int valueLength)
{
    xml_attribute<char>* attribute = m_document->allocate_attribute();
    attribute->name(name, static_cast<size_t>(Length(name)));
    attribute->value(value == nullptr ? "" : value,
                     valueLength > 0 && value != nullptr ? size_t(valueLength) : 0);
    Current()->append_attribute(attribute);
}

void SerializeBufferXml::AddElementWithText(const char* name, const char* text, int textLength, bool cdata)
{
    xml_node<char>* element = m_document->allocate_node(rapidxml::node_element);
    element->name(name, static_cast<size_t>(Length(name)));
    // A data node is escaped on printing, while a CDATA node is printed as given.
    xml_node<char>* content = m_document->allocate_node(cdata ? rapidxml::node_cdata : rapidxml::node_data);
    content->value(text == nullptr ? "" : text, textLength > 0 && text != nullptr ? size_t(textLength) : 0);
    element->append_node(content);
    Current()->append_node(element);
}

void SerializeBufferXml::AddText(const char* text, int textLength)
{
    xml_node<char>* content = m_document->allocate_node(rapidxml::node_data);
    content->value(text == nullptr ? "" : text, textLength > 0 && text != nullptr ? size_t(textLength) : 0);
    Current()->append_node(content);
}

void SerializeBufferXml::AddIntAttribute(const char* name, int value)
{
    // The longest int, -2147483648, needs 11 characters and the terminator, so 16 bytes are
    // enough.
    char text[16];
    int length = std::snprintf(text, sizeof(text), "%d", value);
    AddAttribute(name, CopyText(text, length), length);
}

void SerializeBufferXml::AddIntElement(const char* name, int value)
{
    char text[16];
    int length = std::snprintf(text, sizeof(text), "%d", value);
    AddElementWithText(name, CopyText(text, length), length, false);
}

void SerializeBufferXml::AddBoolAttribute(const char* name, bool value)
{
    AddAttribute(name, CopyText(value ? "1" : "0", 1), 1);
}

void SerializeBufferXml::AddBoolElement(const char* name, bool value)
{
    AddElementWithText(name, CopyText(value ? "1" : "0", 1), 1, false);
}

void SerializeBufferXml::AddStringAttribute(const char* name, const TarnUtil::IString<char>& value)
{
    int length = value.GetLength();
    AddAttribute(name, CopyText(value.GetData(), length), length);
}

void SerializeBufferXml::AddStringElement(const char* name, const TarnUtil::IString<char>& value)
{
    // The element text ends at the first zero character: a 5-character value with a zero at index
    // 2 is written as 2 characters.
    int length = static_cast<int>(strnlen(value.GetData(), static_cast<size_t>(value.GetLength())));
    AddElementWithText(name, CopyText(value.GetData(), length), length, false);
}

void SerializeBufferXml::AddTimeAttribute(const char* name, const TarnUtil::CalendarTime& value)
{
    int length = 0;
    const char* text = FormatTime(value, length);
    AddAttribute(name, text, length);
}

void SerializeBufferXml::AddTimeElement(const char* name, const TarnUtil::CalendarTime& value)
{
    int length = 0;
    const char* text = FormatTime(value, length);
    AddElementWithText(name, text, length, false);
}

void SerializeBufferXml::AddStringText(const TarnUtil::IString<char>& value)
{
    int length = value.GetLength();
    AddText(CopyText(value.GetData(), length), length);
}

void SerializeBufferXml::Print(TarnUtil::IString<char>& out, bool pretty)
{
    std::string text;
    rapidxml::print(std::back_inserter(text), *m_document, pretty ? 0 : rapidxml::print_no_indenting);
    if (!text.empty())
    {
        // Appends, so whatever out already held stays in front.
        out.Insert(out.GetLength(), text.data(), static_cast<int>(text.size()));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Reader

UnSerializeBufferXml::UnSerializeBufferXml() = default;

UnSerializeBufferXml::~UnSerializeBufferXml()
{
    Clear();
}

// The stack points to nodes that the document owns, so it is emptied before the document is
// deleted. With m_document null, the other methods report failure until the next successful Parse.
void UnSerializeBufferXml::Clear()
{
    m_stack.RemoveAll();
    delete m_document;
    m_document = nullptr;
}

bool UnSerializeBufferXml::Parse(const char* text, bool attributesMode)
{
    Clear();
    m_attributesMode = attributesMode;
    m_document = new xml_document<char>();
    // Without white space no blank text can occur, so the extra pass and its copy are skipped.
    if (text != nullptr && std::strpbrk(text, " \t\r\n") != nullptr)
    {
        const std::string kept = KeepBlankTexts(text);
        m_text.Assign(kept.c_str());
    }
    else
    {
        m_text.Assign(text);
    }
    // The parser works in place. The copy above is this reader's own block; an empty text (which yields no
    // nodes) is parsed from a local terminator instead of the shared empty text.
    char empty[1] = {0};
    char* buffer = m_text.IsEmpty() ? empty : const_cast<char*>(m_text.GetData());
    try
    {
        // Parsing writes terminators and decoded references into the buffer. This lets values be
        // returned as C strings, and makes the nodes valid only as long as the buffer is.
        m_document->parse<rapidxml::parse_default>(buffer);
    }
    catch (const rapidxml::parse_error& error)
    {
        const char* where = error.where<char>();
        TarnUtil::LogFatal(SerializeXml::ErrorChannel,
                           "parse_error_handler fatal error failed to parse xml - error = %s, xmlText=%s",
                           error.what(), where != nullptr ? where : "NULL");
        m_parseFailed = true;
        Clear();
        // The caller's text is logged, as the parser may already have changed the copy in m_text.
        TarnUtil::LogFatal(SerializeXml::ErrorChannel,
                           "UnSerializeBufferXml fatal error failed to parse xml - xmlText = %s",
                           text != nullptr ? text : "");
        return false;
    }
    return true;
}

xml_node<char>* UnSerializeBufferXml::Current() const
{
    return m_stack.IsEmpty() ? nullptr : m_stack.GetLast()->value.node;
}

// Enters the first child with the name or, without a name, stays on the current element (the root
// when nothing is entered). Once a document is loaded, an entry is pushed even when nothing is
// found, so EndElement is due after that false result too, and lookups below the null entry fail
// as well.
bool UnSerializeBufferXml::BeginElement(const char* name)
{
    if (m_document == nullptr)
    {
        return false;
    }
    xml_node<char>* found = nullptr;
    if (m_stack.IsEmpty())
    {
        found = name != nullptr ? m_document->first_node(name) : m_document->first_node();
    }
    else if (xml_node<char>* current = Current())
    {
        found = name != nullptr ? current->first_node(name) : current;
    }
    m_stack.Add(SerializeXml::SerializeStackElement{found, name != nullptr});
    if (found == nullptr)
    {
        m_missing = true;
        return false;
    }
    return true;
}

// With advance, an entry entered by name moves to the next sibling of the same name and stays on
// the stack. For three items the calls return true, true and false, and the entry, now with a null
// node, still needs EndElement(false) to be removed. An entry entered without a name is removed
// even with advance.
bool UnSerializeBufferXml::EndElement(bool advance)
{
    if (m_document == nullptr)
    {
        return false;
    }
    if (m_stack.IsEmpty())
    {
        return true;
    }
    SerializeXml::SerializeStackElement& entry = m_stack.GetLast()->value;
    if (advance && entry.enteredByName)
    {
        xml_node<char>* next = nullptr;
        if (entry.node != nullptr)
        {
            next = entry.node->next_sibling(entry.node->name(), entry.node->name_size());
        }
        entry.node = next;
        return next != nullptr;
    }
    m_stack.Remove(m_stack.GetLast());
    return true;
}

const char* UnSerializeBufferXml::GetAttribute(const char* name) const
{
    xml_node<char>* current = m_document != nullptr ? Current() : nullptr;
    if (current == nullptr || name == nullptr)
    {
        return nullptr;
    }
    xml_attribute<char>* attribute = current->first_attribute(name);
    return attribute != nullptr ? attribute->value() : nullptr;
}

// Null means that there is no such child; an empty string means that the child is there but does
// not start with text.
const char* UnSerializeBufferXml::GetElementText(const char* name) const
{
    xml_node<char>* current = m_document != nullptr ? Current() : nullptr;
    if (current == nullptr || name == nullptr)
    {
        return nullptr;
    }
    xml_node<char>* child = current->first_node(name);
    if (child == nullptr)
    {
        return nullptr;
    }
    xml_node<char>* first = child->first_node();
    if (first != nullptr && (first->type() == rapidxml::node_data || first->type() == rapidxml::node_cdata))
    {
        return first->value();
    }
    return "";
}

const char* UnSerializeBufferXml::GetText() const
{
    xml_node<char>* current = m_document != nullptr ? Current() : nullptr;
    if (current == nullptr)
    {
        return nullptr;
    }
    xml_node<char>* first = current->first_node();
    return first != nullptr && first->type() == rapidxml::node_data ? first->value() : "";
}

// Picks the source for the Read methods: without a name the current element's own text, otherwise
// an attribute or a child's text, depending on the mode. A missing value sets m_missing, as a
// missing element does in BeginElement.
const char* UnSerializeBufferXml::ValueText(const char* name)
{
    const char* text = name == nullptr    ? GetText()
                       : m_attributesMode ? GetAttribute(name)
                                          : GetElementText(name);
    if (text == nullptr)
    {
        m_missing = true;
    }
    return text;
}

// True means that the value was present; the outcome of the conversion does not change the result.
// When the value is missing, out is left alone.
bool UnSerializeBufferXml::ReadInt(const char* name, int& out)
{
    const char* text = ValueText(name);
    if (text == nullptr)
    {
        return false;
    }
    TarnUtil::StringToInt(text, &out);
    return true;
}

bool UnSerializeBufferXml::ReadBool(const char* name, bool& out)
{
    const char* text = ValueText(name);
    if (text == nullptr)
    {
        return false;
    }
    int value = 0;
    TarnUtil::StringToInt(text, &value);
    // Any nonzero number reads as true: 2 does, as well as the 1 that the writer produces.
    out = value != 0;
    return true;
}

bool UnSerializeBufferXml::ReadString(const char* name, TarnUtil::IString<char>& out)
{
    const char* text = ValueText(name);
    if (text == nullptr)
    {
        return false;
    }
    out.Assign(text);
    return true;
}

bool UnSerializeBufferXml::ReadTime(const char* name, TarnUtil::CalendarTime& out)
{
    const char* text = ValueText(name);
    if (text == nullptr)
    {
        return false;
    }
    TarnUtil::ParseIsoDateTime(text, &out);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Lists

namespace SerializeXml
{

// Gives each item an element of its own. The text goes straight into it when valueName is null,
// otherwise into an attribute or child of that name. The IsList mark comes first; ReadStringList
// passes over it by looking items up by name.
void WriteStringList(SerializeBufferXml& writer, const char* listName,
                     const TarnUtil::List<TarnUtil::IString<char>>& list, const char* itemName,
                     const char* valueName)
{
    const bool attributes = writer.IsAttributesMode();
    writer.BeginElement(listName);
    if (attributes)
    {
        writer.AddBoolAttribute(kIsList, true);
    }
    else
    {
        writer.AddBoolElement(kIsList, true);
    }
    for (const TarnUtil::IString<char>& item : list)
    {
        writer.BeginElement(itemName);
        if (valueName == nullptr)
        {
            writer.AddStringText(item);
        }
        else if (attributes)
        {
            writer.AddStringAttribute(valueName, item);
        }
        else
        {
            writer.AddStringElement(valueName, item);
        }
        writer.EndElement();
    }
    writer.EndElement();
}

void ReadStringList(UnSerializeBufferXml& reader, const char* listName,
                    TarnUtil::List<TarnUtil::IString<char>>& list, const char* itemName,
                    const char* valueName)
{
    if (reader.BeginElement(listName))
    {
        // The list is emptied only once its element is found, so a missing list leaves the
        // caller's items alone, while one without items gives an empty list.
        list.RemoveAll();
        if (reader.BeginElement(itemName))
        {
            do
            {
                TarnUtil::IString<char> item;
                // The result is not checked, so an item without a value still takes its place in
                // the list.
                reader.ReadString(valueName, item);
                list.Add(item);
            } while (reader.EndElement(true));
        }
        // Removes the item entry, which is left both when the loop has run out of siblings and
        // when no item was found.
        reader.EndElement(false);
    }
    // Stands outside the if because BeginElement pushes an entry for a missing list too.
    reader.EndElement(false);
}

} // namespace SerializeXml
