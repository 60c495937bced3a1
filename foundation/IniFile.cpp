#include "foundation/IniFile.h"

#include "foundation/Allocation.h"
#include "foundation/File.h"
#include "foundation/Format.h"
#include "foundation/Text.h"

#include <cstring>

namespace TarnUtil
{

namespace
{

constexpr int kNameSize = 512;    // built names: 511 characters
constexpr int kFieldSize = 1024;  // names read by the parsers
constexpr int kLineSize = 8192;   // ini lines: 8191 characters
constexpr int kValueSize = 65536; // values read by the parsers
constexpr int kLookupSize = 8192; // the string form of GetValue
constexpr int kNumberSize = 1024; // GetBool and GetInt

// The name with its index appended when the index is 0 or more, cut to 511 characters.
const char* BuildName(char (&out)[kNameSize], const char* name, int index)
{
    if (!name)
    {
        name = "";
    }
    if (index >= 0)
    {
        FormatBuffer(out, kNameSize, "%s%d", name, index);
    }
    else
    {
        StringCopy(out, kNameSize, name);
    }
    return out;
}

bool SameName(const IString<char>& stored, const char* name)
{
    return CompareNoCase(stored.GetData(), name) == 0;
}

bool IsAsciiLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A heap buffer of the parsers' value size: parsing may run on threads with small stacks.
class ValueBuffer
{
public:
    ValueBuffer() : m_data(static_cast<char*>(Allocate(kValueSize, 0))) { m_data[0] = 0; }
    ~ValueBuffer() { Free(m_data, 0); }
    ValueBuffer(const ValueBuffer&) = delete;
    ValueBuffer& operator=(const ValueBuffer&) = delete;
    char* Get() { return m_data; }

private:
    char* m_data;
};

} // namespace

IniFile::IniFile()
{
    m_sections.Emplace("");
}

IniFile::~IniFile()
{
    SetOverride(nullptr, false);
}

void IniFile::SetOverride(IniFile* override, bool owned)
{
    if (m_ownsOverride && m_override != override)
    {
        delete m_override;
    }
    m_override = override;
    m_ownsOverride = override && owned;
}

bool IniFile::Load(const char* path)
{
    StringFixed<1024> text;
    if (!ReadTextFile(path, text, true))
    {
        return false;
    }
    ParseText(text.GetData());
    return true;
}

bool IniFile::ParseText(const char* text)
{
    if (!text)
    {
        return true;
    }
    char line[kLineSize];
    char section[kFieldSize] = "";
    char name[kFieldSize];
    ValueBuffer value;
    const char* p = text;
    while (*p)
    {
        // A longer line is cut; ReadLine still consumes the whole of it and its line end.
        p += ReadLine(p, line, sizeof(line));
        const char* s = line + SkipSpaces(line);
        if (*s == '[')
        {
            ReadField(s + 1, section, sizeof(section), ']', true);
        }
        else if (IsAsciiLetterOrDigit(*s))
        {
            int consumed = ReadField(s, name, sizeof(name), '=', true);
            ReadField(s + consumed, value.Get(), kValueSize, 0, true);
            SetInternal(section, name, value.Get());
        }
    }
    return true;
}

bool IniFile::ParseCommandLine(const char* text)
{
    if (!text)
    {
        return true;
    }
    char name[kFieldSize];
    char section[kFieldSize];
    ValueBuffer value;
    const char* p = text;
    while (*p)
    {
        int consumed = ReadField(p, name, sizeof(name), '=', true);
        p += consumed;
        // "key=" followed by a blank or a line end is an empty value: the next token is not read as it.
        bool emptyValue = consumed > 0 && p[-1] == '=' && IsSpace(*p);
        if (emptyValue)
        {
            value.Get()[0] = 0;
        }
        else
        {
            p += ReadField(p, value.Get(), kValueSize, ' ', true);
        }
        const char* colon = std::strchr(name, ':');
        if (colon)
        {
            ReadField(name, section, sizeof(section), ':', true);
            SetInternal(section, colon + 1, value.Get());
        }
        else
        {
            SetInternal("", name, value.Get());
        }
    }
    return true;
}

IniFile::Section* IniFile::FindSectionBuilt(const char* section) const
{
    for (auto* node = m_sections.GetFirst(); node; node = node->next)
    {
        if (SameName(node->value.name, section))
        {
            return &node->value;
        }
    }
    return nullptr;
}

const IniFile::Key* IniFile::FindBuilt(const char* section, const char* key) const
{
    const Section* found = FindSectionBuilt(section);
    if (!found)
    {
        return nullptr;
    }
    for (auto* node = found->keys.GetFirst(); node; node = node->next)
    {
        if (SameName(node->value.name, key))
        {
            return &node->value;
        }
    }
    return nullptr;
}

const IniFile::Section* IniFile::FindSection(const char* section, int sectionIndex) const
{
    char sectionName[kNameSize];
    return FindSectionBuilt(BuildName(sectionName, section, sectionIndex));
}

const IniFile::Key* IniFile::FindKey(const char* section, const char* key, int sectionIndex,
                                     int keyIndex) const
{
    char sectionName[kNameSize];
    char keyName[kNameSize];
    return FindBuilt(BuildName(sectionName, section, sectionIndex), BuildName(keyName, key, keyIndex));
}

bool IniFile::HasKey(const char* section, const char* key, int sectionIndex, int keyIndex) const
{
    char sectionName[kNameSize];
    char keyName[kNameSize];
    BuildName(sectionName, section, sectionIndex);
    BuildName(keyName, key, keyIndex);
    for (const IniFile* file = this; file; file = file->m_override)
    {
        if (file->FindBuilt(sectionName, keyName))
        {
            return true;
        }
    }
    return false;
}

char* IniFile::GetValue(const char* section, const char* key, const char* defaultValue, char* buffer,
                        int bufferSize, bool createIfMissing, int sectionIndex, int keyIndex)
{
    char sectionName[kNameSize];
    char keyName[kNameSize];
    BuildName(sectionName, section, sectionIndex);
    BuildName(keyName, key, keyIndex);
    if (!defaultValue)
    {
        defaultValue = "";
    }
    if (const Key* found = FindBuilt(sectionName, keyName))
    {
        StringCopy(buffer, bufferSize, found->value.GetData());
    }
    else
    {
        StringCopy(buffer, bufferSize, defaultValue);
        if (createIfMissing)
        {
            SetInternal(sectionName, keyName, defaultValue);
            m_changed = true;
        }
    }
    if (m_override && m_override->HasKey(sectionName, keyName))
    {
        m_override->GetValue(sectionName, keyName, defaultValue, buffer, bufferSize, false);
    }
    return buffer;
}

void IniFile::GetValue(const char* section, const char* key, const char* defaultValue, IString<char>& out,
                       bool createIfMissing, int sectionIndex, int keyIndex)
{
    char buffer[kLookupSize];
    out.Assign(GetValue(section, key, defaultValue, buffer, sizeof(buffer), createIfMissing, sectionIndex,
                        keyIndex));
}

bool IniFile::GetBool(const char* section, const char* key, bool defaultValue, bool createIfMissing,
                      int sectionIndex, int keyIndex)
{
    char buffer[kNumberSize];
    GetValue(section, key, defaultValue ? "1" : "0", buffer, sizeof(buffer), createIfMissing, sectionIndex,
             keyIndex);
    char field[kNumberSize];
    ReadField(buffer, field, sizeof(field), 0, true);
    return field[0] == '1' || field[0] == 'T' || field[0] == 't';
}

int IniFile::GetInt(const char* section, const char* key, int defaultValue, bool createIfMissing,
                    int sectionIndex, int keyIndex)
{
    char defaultText[16];
    FormatBuffer(defaultText, sizeof(defaultText), "%d", defaultValue);
    char buffer[kNumberSize];
    GetValue(section, key, defaultText, buffer, sizeof(buffer), createIfMissing, sectionIndex, keyIndex);
    int value = 0;
    ReadIntToken(buffer, &value, 0);
    return value;
}

IniFile::Key* IniFile::SetInternal(const char* section, const char* key, const char* value, int sectionIndex,
                                   int keyIndex)
{
    char sectionName[kNameSize];
    char keyName[kNameSize];
    BuildName(sectionName, section, sectionIndex);
    BuildName(keyName, key, keyIndex);
    Section* found = FindSectionBuilt(sectionName);
    if (!found)
    {
        // The unnamed section always exists (the constructor makes it), so a new one is named and goes last.
        found = &m_sections.Emplace(sectionName)->value;
    }
    Key* target = nullptr;
    for (auto* node = found->keys.GetFirst(); node; node = node->next)
    {
        if (SameName(node->value.name, keyName))
        {
            target = &node->value;
            break;
        }
    }
    if (!target)
    {
        target = &found->keys.Emplace(keyName)->value;
    }
    // Assign reads the text before it overwrites the value, so value may be the key's own text.
    target->value.Assign(value ? value : "");
    return target;
}

IniFile::Key* IniFile::SetValue(const char* section, const char* key, const char* value, int sectionIndex,
                                int keyIndex)
{
    Key* stored = SetInternal(section, key, value, sectionIndex, keyIndex);
    m_changed = true;
    return stored;
}

IniFile::Key* IniFile::SetBool(const char* section, const char* key, bool value, int sectionIndex,
                               int keyIndex)
{
    return SetValue(section, key, value ? "1" : "0", sectionIndex, keyIndex);
}

IniFile::Key* IniFile::SetInt(const char* section, const char* key, int value, int sectionIndex, int keyIndex)
{
    char text[16];
    FormatBuffer(text, sizeof(text), "%d", value);
    return SetValue(section, key, text, sectionIndex, keyIndex);
}

bool IniFile::WriteText(IString<char>& out) const
{
    for (const Section& section : m_sections)
    {
        if (section.keys.IsEmpty())
        {
            continue; // the unnamed section before its first key
        }
        if (!section.name.IsEmpty())
        {
            out.AppendChar('[');
            out.Append(section.name.GetData());
            out.Append("]\n");
        }
        for (const Key& key : section.keys)
        {
            out.Append(key.name.GetData());
            out.AppendChar('=');
            out.Append(key.value.GetData());
            out.AppendChar('\n');
        }
        out.AppendChar('\n');
    }
    return true;
}

namespace
{

// The command-line form cannot carry a line end, which ends every field as it is read back: each CR and LF
// is written as a blank. Inside quotes, a quote is doubled, as the parser reads it back.
void AppendCommandLineField(IString<char>& out, const char* text, bool quoted)
{
    for (const char* c = text; *c; ++c)
    {
        if (*c == '\r' || *c == '\n')
        {
            out.AppendChar(' ');
            continue;
        }
        if (quoted && *c == '"')
        {
            out.AppendChar('"');
        }
        out.AppendChar(*c);
    }
}

// A name holding '=' or a quote would otherwise end early or be read as a quoted field.
bool NameNeedsQuotes(const char* name)
{
    return std::strpbrk(name, "=\"") != nullptr;
}

} // namespace

void IniFile::WriteCommandLine(IString<char>& out) const
{
    for (const Section& section : m_sections)
    {
        for (const Key& key : section.keys)
        {
            const bool quoteName =
                NameNeedsQuotes(section.name.GetData()) || NameNeedsQuotes(key.name.GetData());
            if (quoteName)
            {
                out.AppendChar('"');
            }
            if (!section.name.IsEmpty())
            {
                AppendCommandLineField(out, section.name.GetData(), quoteName);
                out.AppendChar(':');
            }
            AppendCommandLineField(out, key.name.GetData(), quoteName);
            if (quoteName)
            {
                out.AppendChar('"');
            }
            // Quotes inside the value are doubled, so that a value can never end its quotes early and add
            // items of its own.
            out.Append("=\"");
            AppendCommandLineField(out, key.value.GetData(), true);
            out.Append("\" ");
        }
    }
}

bool IniFile::Save(const char* path, bool force)
{
    if (!m_changed && !force)
    {
        return false;
    }
    StringFixed<1024> text;
    WriteText(text);
    // The flag goes down only once the text is on disk, so that a failed save is tried again by the next.
    if (!WriteTextFile(path, text, true))
    {
        return false;
    }
    m_changed = false;
    return true;
}

} // namespace TarnUtil
