#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

namespace TarnUtil
{

// A reference-counted, copy-on-write string of 8-bit (char) or 16-bit (unsigned short, UTF-16) units.
//
// Every block the data points into starts with a 32-bit count word right before the first unit:
// - capacity 0: the shared static empty text, never freed;
// - capacity above 0, count 1 or more: a heap block shared by that many strings;
// - capacity above 0, count 0: the inline block of a fixed string, never shared.
// The text is always zero-terminated and the length never reaches the capacity. A string is changed in
// place only when it has room and its block is not shared; otherwise it first moves to a block of its
// own. A string object belongs to one thread at a time; copies of one heap block may live on different
// threads, since only the count word is shared and it changes only atomically.
//
// Operations whose text argument points into the string's own storage (s.Assign(s.GetData() + 1),
// s.Insert(0, s.GetData() + 2), s.Format("%s-%s", s.c_str(), ...)) read the text before overwriting it.
//
// Blocks come from TarnUtil::Allocate with alignment 0; heap blocks grow by a quarter, rounded up to
// 16 bytes, except for a string's first block, which is taken at the exact size.
template <typename T> class IString
{
    static_assert(std::is_same_v<T, char> || std::is_same_v<T, unsigned short>, "char or unsigned short");

public:
    using Unit = T;

    IString();
    IString(const T* text);
    IString(const IString& other);
    IString& operator=(const IString& other)
    {
        Assign(other);
        return *this;
    }
    IString& operator=(const T* text)
    {
        Assign(text);
        return *this;
    }
    virtual ~IString();

    // Makes the string writable with room for n units (terminator included).
    void Reserve(int n);

    // Shares other's heap block, or copies other's text when it is empty or inline.
    void Assign(const IString& other);
    // Null or empty text empties the string.
    void Assign(const T* text);
    // Copies exactly length units (length 0 empties the string).
    void Assign(const T* text, int length);
    void Append(const T* text);
    // Returns the new length.
    int AppendChar(T unit);
    // Inserts length units of text (-1: up to its terminator) at position (clamped to the length).
    void Insert(int position, const T* text, int length = -1);
    // Removes count units from position; count -1 cuts the text at position.
    void Erase(int position, int count);
    // Removes the last or first n units; n at or above the length empties the string.
    void RemoveLast(int n);
    void RemoveFirst(int n);
    // Removes every occurrence of unit; true when anything was removed.
    bool RemoveChar(T unit);

    // printf into the string; return the length of the result (-1, and the string empty, when the
    // format is rejected). The 16-bit form takes a 16-bit format whose %s and %c arguments are 8-bit
    // UTF-8 text, and stores the result as UTF-16.
    __attribute__((format(printf, 2, 0))) int FormatV(const char* format,
                                                      va_list args) requires std::is_same_v<T, char>;
    __attribute__((format(printf, 2, 3))) int Format(const char* format,
                                                     ...) requires std::is_same_v<T, char>;
    int FormatV(const unsigned short* format, va_list args) requires std::is_same_v<T, unsigned short>;
    int Format(const unsigned short* format, ...) requires std::is_same_v<T, unsigned short>;

    // printf behind the current text; return the appended length (-1 when the format is rejected,
    // leaving the text as it was).
    __attribute__((format(printf, 2, 0))) int AppendFormatV(const char* format,
                                                            va_list args) requires std::is_same_v<T, char>;
    __attribute__((format(printf, 2, 3))) int AppendFormat(const char* format,
                                                           ...) requires std::is_same_v<T, char>;

    // Decimal forms; FormatInt returns the length, the Append forms the appended length.
    int FormatInt(int value) requires std::is_same_v<T, char>;
    int AppendInt(int value) requires std::is_same_v<T, char>;
    int AppendInt64(long long value) requires std::is_same_v<T, char>;
    int AppendBool(bool value) requires std::is_same_v<T, char>;

    // Index of the first unit at or after start, -1 when none or when start is not below the length.
    int FindChar(T unit, int start = 0) const;
    // Replaces every occurrence of search (never empty) from start on; true when anything was replaced.
    bool ReplaceAll(const T* search, const T* replacement, int start = 0);
    // TarnUtil::CollapseWhitespace on the text; true when it changed.
    bool CollapseWhitespace() requires std::is_same_v<T, char>;
    // 0 when both texts have the same length and units, non-zero otherwise.
    int Compare(const IString& other) const;

    const T* GetData() const { return m_data; }
    const T* c_str() const { return m_data; }
    int GetLength() const { return m_length; }
    int GetCapacity() const { return m_capacity; }
    bool IsEmpty() const { return m_length == 0; }
    // Empties the string (back to the shared empty text).
    void Clear() { Release(); }

protected:
    // Returns a block of at least bytes bytes; capacityBytes gets its real size and onHeap whether
    // it is a heap block (count word 1) or an inline one (count word 0).
    virtual void* Allocate(int bytes, int& capacityBytes, bool& onHeap);
    virtual void Free(void* block);

    // The body of the fixed strings' Allocate slot: the inline block for requests that fit it.
    void* AllocateInline(void* inlineBlock, int inlineBytes, int bytes, int& capacityBytes, bool& onHeap);

    // Lets the block go and points at the shared empty text.
    void Release();

private:
    struct Held
    {
        T* data = nullptr;
        int capacity = 0;
    };

    bool NeedsBlock(int n) const;
    // Moves to a new block with room for n units. With copy the current text is carried over. The old
    // block is handed back in *kept when given (so that text inside it can still be read), else released.
    void Reallocate(int n, bool copy, Held* kept);
    void ReleaseHeld(const Held& held);
    bool PointsIntoStorage(const T* p) const;
    void SetEmpty();

    T* m_data;
    int m_length;
    int m_capacity;
};

// An IString with an inline block of N units (N - 1 characters and the terminator) that it uses before
// it moves to the heap. The inline block is never shared: copies of a string that holds it copy the text.
template <typename T, int N> class IStringFixed : public IString<T>
{
    static_assert(N > 0, "inline block of at least one unit");

public:
    IStringFixed() = default;
    IStringFixed(const T* text) { this->Assign(text); }
    IStringFixed(const IString<T>& other) { this->Assign(other); }
    IStringFixed(const IStringFixed& other) : IString<T>() { this->Assign(other); }
    IStringFixed& operator=(const IStringFixed& other)
    {
        this->Assign(other);
        return *this;
    }
    IStringFixed& operator=(const IString<T>& other)
    {
        this->Assign(other);
        return *this;
    }
    IStringFixed& operator=(const T* text)
    {
        this->Assign(text);
        return *this;
    }
    ~IStringFixed() override { this->Release(); }

    // Exact, case-sensitive equality with a C string (null counts as the empty text).
    bool Equals(const T* text) const
    {
        const T* a = this->GetData();
        if (!text)
            return *a == 0;
        while (*a && *a == *text)
        {
            ++a;
            ++text;
        }
        return *a == *text;
    }

protected:
    void* Allocate(int bytes, int& capacityBytes, bool& onHeap) override
    {
        return this->AllocateInline(m_inline, sizeof(m_inline), bytes, capacityBytes, onHeap);
    }
    void Free(void* block) override
    {
        if (block != m_inline)
            IString<T>::Free(block);
    }

private:
    alignas(std::uint32_t) unsigned char m_inline[4 + N * sizeof(T)];
};

template <int N> using StringFixed = IStringFixed<char, N>;

template <int N> using WideStringFixed = IStringFixed<unsigned short, N>;

using WideString = IString<unsigned short>;

extern template class IString<char>;
extern template class IString<unsigned short>;

// C-string helpers on zero-terminated 8-bit text. White space is space, tab, LF, VT, FF and CR; digits
// are '0' to '9'.

int StringLength(const char* text);
int StringLength(const unsigned short* text);
// 0 when equal, else the difference of the first differing bytes as signed values.
int StringCompare(const char* a, const char* b);
int StringCompareN(const char* a, const char* b, int n);
// Compares with each byte sign-extended and upper-cased as a 16-bit unit.
int CompareNoCase(const char* a, const char* b);
// Copies at most size - 1 bytes and always terminates (size at least 1); returns destination.
char* StringCopy(char* destination, int size, const char* source);
// Skips white space, one optional sign, then decimal digits; the value wraps modulo 2^32 and no
// digits give 0. Stores the value in *out (when given) and returns it.
int StringToInt(const char* text, int* out);
// First occurrence of pattern (an empty pattern matches at the start), or null.
const char* FindSubstring(const char* text, const char* pattern);
const char* FindLast(const char* text, const char* pattern);
// n below 0: as FindLast; else the last occurrence that ends within the first n bytes.
const char* FindLastN(const char* text, const char* pattern, int n);
const char* FindLastChar(const char* text, char character);
// Drops leading white space, replaces each inner run of white space by its last character and drops
// the one white-space character then left at the end. Returns whether the length changed.
bool CollapseWhitespace(char* text);

bool IsSpace(char c);
bool IsDigit(char c);

} // namespace TarnUtil
