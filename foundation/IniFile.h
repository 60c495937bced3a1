#pragma once

#include "foundation/List.h"
#include "foundation/String.h"

namespace TarnUtil
{

// A key store of named sections with named text values, read from ini text or from command-line tokens
// (section:key=value, separated by blanks) and written back in either form. Section and key names compare
// without regard to case and keep the spelling they were first stored with; sections and keys keep the
// order in which they were first stored, the unnamed section (the empty name) first.
//
// Every operation that takes a section and a key name also takes a section and a key index: an index of
// 0 or more is appended to its name in decimal (section "Server", index 2: "Server2"), a negative one
// leaves the name as it is. Built names are cut to 511 characters.
//
// Files chain through their override: a lookup returns the value of the last file along the chain that
// holds the key, and the caller's default only when none does. Used by one thread at a time.
class IniFile
{
public:
    struct Key
    {
        explicit Key(const char* keyName) : name(keyName) {}

        StringFixed<64> name;
        StringFixed<64> value;
    };

    struct Section
    {
        explicit Section(const char* sectionName) : name(sectionName) {}

        StringFixed<64> name; // empty: the unnamed section
        List<Key, 16> keys;
    };

    IniFile();
    // Deletes the override first when this file owns it.
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Replaces the override (deleting the old one when owned). Null removes it.
    void SetOverride(IniFile* override, bool owned);
    IniFile* GetOverride() const { return m_override; }

    // Reads the file as text (CR LF read as LF) and parses it on top of what this file holds. False, and
    // nothing changed, when the file cannot be opened or read.
    bool Load(const char* path);
    // The ini grammar; lines it does not understand are skipped. Always true.
    bool ParseText(const char* text);
    // The command-line token grammar. Always true.
    bool ParseCommandLine(const char* text);

    // Whether this file or any file along its override chain holds the key.
    bool HasKey(const char* section, const char* key, int sectionIndex = -1, int keyIndex = -1) const;

    // Copies the value (or the default when no file of the chain holds it) into buffer, cut to
    // bufferSize - 1 characters, and returns buffer. With createIfMissing a missing key gets the default
    // stored in this file, which is then marked changed.
    char* GetValue(const char* section, const char* key, const char* defaultValue, char* buffer,
                   int bufferSize, bool createIfMissing = false, int sectionIndex = -1, int keyIndex = -1);
    // The same into a string, values cut to 8191 characters.
    void GetValue(const char* section, const char* key, const char* defaultValue, IString<char>& out,
                  bool createIfMissing = false, int sectionIndex = -1, int keyIndex = -1);
    // True when the value's first character (blanks trimmed, quotes honoured) is '1', 'T' or 't'.
    bool GetBool(const char* section, const char* key, bool defaultValue, bool createIfMissing = false,
                 int sectionIndex = -1, int keyIndex = -1);
    // The value's first field as a decimal number.
    int GetInt(const char* section, const char* key, int defaultValue, bool createIfMissing = false,
               int sectionIndex = -1, int keyIndex = -1);

    // Stores the value without marking the file changed; returns the key.
    Key* SetInternal(const char* section, const char* key, const char* value, int sectionIndex = -1,
                     int keyIndex = -1);
    // Store and mark the file changed.
    Key* SetValue(const char* section, const char* key, const char* value, int sectionIndex = -1,
                  int keyIndex = -1);
    Key* SetBool(const char* section, const char* key, bool value, int sectionIndex = -1, int keyIndex = -1);
    Key* SetInt(const char* section, const char* key, int value, int sectionIndex = -1, int keyIndex = -1);

    // Appends this file's ini text (not its overrides'): "[name]\n" for each named section, "key=value\n"
    // for each key with the value as it is (no quotes added), and an empty line after each section.
    bool WriteText(IString<char>& out) const;
    // Appends this file's command-line form: section:key="value" (key="value" in the unnamed section),
    // each followed by one blank. A quote inside a value is written doubled, as the parser reads it back; a
    // name holding '=' or a quote is written between quotes the same way; line ends, which the form cannot
    // carry, are written as blanks. So every key reads back as one item.
    void WriteCommandLine(IString<char>& out) const;

    // Writes the ini text (LF written as CR LF) when the file is changed or force is set. The text goes to
    // a new file that replaces the old one by rename, so an interrupted save leaves the old file whole.
    // The changed flag is cleared once the write succeeded. False when nothing needed writing or the
    // write failed (the file then stays changed).
    bool Save(const char* path, bool force);

    bool IsChanged() const { return m_changed; }
    // Every section in order. The first is always the unnamed one, which holds no keys until its first
    // key is stored; every other section holds at least one key.
    const List<Section, 1>& GetSections() const { return m_sections; }
    const Section* FindSection(const char* section, int sectionIndex = -1) const;
    const Key* FindKey(const char* section, const char* key, int sectionIndex = -1, int keyIndex = -1) const;

private:
    const Key* FindBuilt(const char* section, const char* key) const;
    Section* FindSectionBuilt(const char* section) const;

    List<Section, 1> m_sections;
    bool m_changed = false;
    IniFile* m_override = nullptr;
    bool m_ownsOverride = false;
};

} // namespace TarnUtil
