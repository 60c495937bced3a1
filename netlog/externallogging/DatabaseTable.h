#pragma once

#include "foundation/Array.h"
#include "foundation/Clock.h"
#include "foundation/HashListMap.h"
#include "foundation/String.h"

#include <cstdint>

namespace ExternalLogging
{

// One column of a telemetry table: the key of its name and its values, indexed by row. The launcher sends
// one row per table, so the setters below fill value 0.
class DatabaseElement
{
public:
    using Values = TarnUtil::Array<TarnUtil::StringFixed<8>>;

    explicit DatabaseElement(int32_t key) : m_key(key) {}

    int32_t GetKey() const { return m_key; }
    int GetRowCount() const { return m_values.GetCount(); }
    // The text of a row; empty when the row does not exist.
    const TarnUtil::IString<char>& GetValue(int row) const;
    Values& GetValues() { return m_values; }
    const Values& GetValues() const { return m_values; }

    // Row 0 from a source value. A null text gives the empty text.
    void SetValue(const char* text);
    void SetValue(const char* text, int length);
    void SetValue(int32_t value);
    void SetValue(uint32_t value);
    void SetValue(int64_t value);
    void SetValue(uint64_t value);
    void SetValue(bool value);
    // "YYYY-MM-DDThh:mm:ssZ".
    void SetValue(const TarnUtil::CalendarTime& time);
    // Wall-clock seconds broken down as UTC; a negative time or one after 3000-12-31 23:59:59 reads
    // 1970-01-01T00:00:00Z.
    void SetUtcTime(int64_t seconds);

private:
    TarnUtil::IString<char>& Row0();

    int32_t m_key;
    Values m_values;
};

// A telemetry table: a name and columns kept in creation order, found by the hash of their name. The name
// itself is not kept, so two names with the same hash are one column.
class DatabaseTable
{
public:
    using Elements = TarnUtil::HashList<DatabaseElement, 128, -1>;

    DatabaseTable() = default;
    DatabaseTable(const DatabaseTable&) = delete;
    DatabaseTable& operator=(const DatabaseTable&) = delete;
    virtual ~DatabaseTable() = default;

    // The key of a column name (case-sensitive).
    static int32_t KeyOf(const char* name);

    void SetName(const char* name) { m_name.Assign(name); }
    void SetName(const char* name, int length) { m_name.Assign(name, length); }
    const TarnUtil::IString<char>& GetName() const { return m_name; }

    // The column with the name's key, appended empty when there is none.
    DatabaseElement& GetOrCreateElement(const char* name);
    DatabaseElement& GetOrCreateElementByKey(int32_t key);
    const DatabaseElement* FindElement(const char* name) const { return FindElementByKey(KeyOf(name)); }
    const DatabaseElement* FindElementByKey(int32_t key) const;

    // The value of a row of the named column; empty when there is no such column or row.
    const char* Get(const char* name, int row) const;

    const Elements& GetElements() const { return m_elements; }
    int GetElementCount() const { return m_elements.GetCount(); }
    // Drops the name and every column.
    void Clear();

private:
    TarnUtil::StringFixed<32> m_name;
    Elements m_elements;
};

class SimpleDatabaseTable : public DatabaseTable
{
};

} // namespace ExternalLogging
