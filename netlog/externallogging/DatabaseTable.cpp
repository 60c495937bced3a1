/*
 * Stores telemetry values as text and finds the columns that hold them. Each setter formats its
 * value and writes it through Row0, so a column filled this way has exactly one row, however often
 * it is set. Column names are hashed by KeyOf, and lookups work on that key alone. Reading a
 * missing column or row gives an empty text and creates nothing.
 */
#include "netlog/externallogging/DatabaseTable.h"

#include "foundation/StringHash.h"

#include <cinttypes>
#include <cstdio>

namespace ExternalLogging
{

namespace
{

// One shared empty string that lives until the program ends, so GetValue can return a reference
// even when there is no row.
const TarnUtil::IString<char>& EmptyText()
{
    static const TarnUtil::IString<char> empty;
    return empty;
}

} // namespace

const TarnUtil::IString<char>& DatabaseElement::GetValue(int row) const
{
    if (row < 0 || row >= m_values.GetCount())
    {
        return EmptyText();
    }
    return m_values[row];
}

// Adds the row on first use only; later calls return the same one, so setting again replaces the
// value.
TarnUtil::IString<char>& DatabaseElement::Row0()
{
    if (m_values.IsEmpty())
    {
        m_values.Add(TarnUtil::StringFixed<8>());
    }
    return m_values[0];
}

void DatabaseElement::SetValue(const char* text)
{
    Row0().Assign(text);
}

void DatabaseElement::SetValue(const char* text, int length)
{
    if (text == nullptr || length <= 0)
    {
        // The row is created even for a null or empty text, so the column then has one empty row
        // rather than none.
        Row0().Clear();
        return;
    }
    Row0().Assign(text, length);
}

void DatabaseElement::SetValue(int32_t value)
{
    // The longest text, -2147483648, takes 11 characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof(text), "%d", value);
    Row0().Assign(text);
}

void DatabaseElement::SetValue(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u", value);
    Row0().Assign(text);
}

void DatabaseElement::SetValue(int64_t value)
{
    // The longest text, -9223372036854775808, takes 20 characters and the terminator.
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRId64, value);
    Row0().Assign(text);
}

void DatabaseElement::SetValue(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%" PRIu64, value);
    Row0().Assign(text);
}

void DatabaseElement::SetValue(bool value)
{
    Row0().Assign(value ? "1" : "0");
}

void DatabaseElement::SetValue(const TarnUtil::CalendarTime& time)
{
    // Wide enough for any int fields, so the text is never cut.
    char text[96];
    // Six ints of at most 11 characters, six separators and the terminator need 73 bytes.
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02dZ", time.year, time.month, time.day,
                  time.hour, time.minute, time.second);
    Row0().Assign(text);
}

void DatabaseElement::SetUtcTime(int64_t seconds)
{
    // Telemetry times stop at the last second of the year 3000; later ones read as 1970-01-01 00:00:00.
    constexpr int64_t kLastTelemetrySecond = 32535215999LL;
    TarnUtil::CalendarTime time;
    // Only the upper end is checked here; a later time skips the conversion and leaves the default
    // CalendarTime.
    if (seconds <= kLastTelemetrySecond)
    {
        TarnUtil::GetCalendarTime(seconds, &time, false);
    }
    SetValue(time);
}

int32_t DatabaseTable::KeyOf(const char* name)
{
    return TarnUtil::HashString(name);
}

DatabaseElement& DatabaseTable::GetOrCreateElement(const char* name)
{
    return GetOrCreateElementByKey(KeyOf(name));
}

DatabaseElement& DatabaseTable::GetOrCreateElementByKey(int32_t key)
{
    if (Elements::Node* node = m_elements.Find(key))
    {
        return node->value;
    }
    // The key is passed twice because the list files the node under it and the new DatabaseElement
    // keeps its own copy.
    return m_elements.Add(key, key)->value;
}

const DatabaseElement* DatabaseTable::FindElementByKey(int32_t key) const
{
    const Elements::Node* node = m_elements.Find(key);
    return node ? &node->value : nullptr;
}

const char* DatabaseTable::Get(const char* name, int row) const
{
    const DatabaseElement* element = FindElement(name);
    // Returned as a C string, so a value with a zero byte inside appears to end there; GetValue
    // also gives the length.
    return element ? element->GetValue(row).c_str() : "";
}

void DatabaseTable::Clear()
{
    m_name.Clear();
    // References and pointers to columns obtained earlier must not be used after this.
    m_elements.RemoveAll();
}

} // namespace ExternalLogging
