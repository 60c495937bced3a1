#pragma once

#include "foundation/Clock.h"
#include "foundation/DynamicMemoryPool.h"
#include "foundation/List.h"
#include "foundation/String.h"

namespace rapidxml
{
template <class Ch> class xml_node;
template <class Ch> class xml_document;
} // namespace rapidxml

class SerializeBufferXml;
class UnSerializeBufferXml;

namespace SerializeXml
{

// Log channel of parse errors.
constexpr const char* ErrorChannel = "SerializeBufferXmlErrors.log";

// One entry of an element stack: the element (null for an empty entry) and whether it was entered by
// name; the reader steps to siblings of the same name only from an entry entered by name.
struct SerializeStackElement
{
    rapidxml::xml_node<char>* node = nullptr;
    bool enteredByName = false;
};

// The current element is the last entry.
using ElementStack = TarnUtil::List<SerializeStackElement, 32>;

// A list is an element holding the scalar "IsList" (true) and one child element per item. An item is the
// text of its element when valueName is null, else the scalar valueName inside it.
void WriteStringList(SerializeBufferXml& writer, const char* listName,
                     const TarnUtil::List<TarnUtil::IString<char>>& list, const char* itemName,
                     const char* valueName);
// Replaces list by the items found; a missing list leaves it unchanged. Sets the reader's missing flag
// when the list or its items are absent.
void ReadStringList(UnSerializeBufferXml& reader, const char* listName,
                    TarnUtil::List<TarnUtil::IString<char>>& list, const char* itemName,
                    const char* valueName);

} // namespace SerializeXml

// Builds an XML document element by element and prints it. Scalars go into attributes (attributes mode)
// or child elements with text. Element and attribute names, and the texts given to AddAttribute,
// AddElementWithText and AddText, are referenced, not copied: they must stay valid until Print. The typed
// writers copy their value texts.
class SerializeBufferXml
{
public:
    explicit SerializeBufferXml(bool attributesMode);
    ~SerializeBufferXml();
    SerializeBufferXml(const SerializeBufferXml&) = delete;
    SerializeBufferXml& operator=(const SerializeBufferXml&) = delete;

    bool IsAttributesMode() const { return m_attributesMode; }

    // Appends an element to the current one (or to the document) and enters it; null enters the current
    // element again.
    bool BeginElement(const char* name);
    bool EndElement();

    void AddAttribute(const char* name, const char* value, int valueLength);
    void AddElementWithText(const char* name, const char* text, int textLength, bool cdata);
    void AddText(const char* text, int textLength);

    void AddIntAttribute(const char* name, int value);
    void AddIntElement(const char* name, int value);
    void AddBoolAttribute(const char* name, bool value);
    void AddBoolElement(const char* name, bool value);
    void AddStringAttribute(const char* name, const TarnUtil::IString<char>& value);
    void AddStringElement(const char* name, const TarnUtil::IString<char>& value);
    void AddTimeAttribute(const char* name, const TarnUtil::CalendarTime& value);
    void AddTimeElement(const char* name, const TarnUtil::CalendarTime& value);
    void AddStringText(const TarnUtil::IString<char>& value);

    // Appends the document to out; pretty puts one node on a line and indents each level by a tab.
    void Print(TarnUtil::IString<char>& out, bool pretty);

private:
    rapidxml::xml_node<char>* Current() const;
    const char* CopyText(const char* text, int length);
    const char* FormatTime(const TarnUtil::CalendarTime& value, int& length);

    bool m_attributesMode;
    rapidxml::xml_document<char>* m_document;
    SerializeXml::ElementStack m_stack;
    TarnUtil::DynamicMemoryPool<32768, 4> m_stringPool;
};

// Parses an XML text and walks it element by element. Texts handed out stay valid for the reader's life.
class UnSerializeBufferXml
{
public:
    UnSerializeBufferXml();
    ~UnSerializeBufferXml();
    UnSerializeBufferXml(const UnSerializeBufferXml&) = delete;
    UnSerializeBufferXml& operator=(const UnSerializeBufferXml&) = delete;

    // On failure logs the parser's error and the text at FATAL, sets the parse-failed flag and keeps no
    // document.
    bool Parse(const char* text, bool attributesMode);

    bool IsMissing() const { return m_missing; }
    bool IsParseFailed() const { return m_parseFailed; }
    bool IsAttributesMode() const { return m_attributesMode; }

    // Enters the first child of that name (null: the first node of the document, or the current element
    // itself). Not found: sets missing, pushes an empty entry (still to be ended) and returns false.
    bool BeginElement(const char* name);
    // advance: steps to the next sibling of the same name (false, and an empty entry, when there is
    // none); otherwise leaves the current entry.
    bool EndElement(bool advance);

    const char* GetAttribute(const char* name) const;
    const char* GetElementText(const char* name) const;
    const char* GetText() const;

    // With a name the value is an attribute or a child element's text (by the mode), without one the
    // current element's text. An absent value sets missing, leaves out unchanged and returns false.
    bool ReadInt(const char* name, int& out);
    bool ReadBool(const char* name, bool& out);
    bool ReadString(const char* name, TarnUtil::IString<char>& out);
    bool ReadTime(const char* name, TarnUtil::CalendarTime& out);

private:
    rapidxml::xml_node<char>* Current() const;
    const char* ValueText(const char* name);
    void Clear();

    bool m_missing = false;
    bool m_parseFailed = false;
    bool m_attributesMode = true;
    rapidxml::xml_document<char>* m_document = nullptr;
    SerializeXml::ElementStack m_stack;
    TarnUtil::StringFixed<32768> m_text;
};
