/*
 * Implements copy-on-write strings of char or unsigned short units, and helpers for
 * zero-terminated char text. A block holds a 32-bit owner count followed by the units and their
 * terminator; m_data points just past the count. Assigning one string to another shares a heap
 * block by raising its count, and editing methods ask NeedsBlock, directly or through Reserve,
 * before they write. An empty string may point at one static block with capacity 0, so the
 * capacity must be tested before the count is touched. Where an argument may lie in the block
 * being replaced, the old block is kept as a Held until the argument has been read.
 */
#include "foundation/String.h"

#include "foundation/Allocation.h"
#include "foundation/Text.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwctype>

namespace TarnUtil
{

namespace
{

// The shared empty text: a count word and a zero unit, never written and never freed.
alignas(std::uint32_t) unsigned char s_emptyBlock[8] = {};

// The four zero bytes after the count word hold a terminator for either unit size.
template <typename T> T* EmptyData()
{
    return reinterpret_cast<T*>(s_emptyBlock + 4);
}

// Valid just for data that follows a count word. Callers check for a capacity above 0 first, which
// keeps them off the shared empty block.
template <typename T> std::atomic_ref<std::uint32_t> CountWord(T* data)
{
    return std::atomic_ref<std::uint32_t>(
        *reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(data) - 4));
}

// The text must be non-null and zero-terminated.
template <typename T> int UnitLength(const T* text)
{
    int n = 0;
    while (text[n])
        ++n;
    return n;
}

template <typename T> void MoveUnits(T* destination, const T* source, int count)
{
    if (count > 0)
        std::memmove(destination, source, static_cast<size_t>(count) * sizeof(T));
}

// A match must end within length, so the terminator is not compared. Returns the index of the
// first match at or after from, or -1.
template <typename T> int FindUnits(const T* data, int length, int from, const T* search, int searchLength)
{
    for (int i = from; i + searchLength <= length; ++i)
    {
        if (std::memcmp(data + i, search, static_cast<size_t>(searchLength) * sizeof(T)) == 0)
            return i;
    }
    return -1;
}

// Formats into a scratch buffer of n + 1 bytes, for the case where an argument may be the text that
// is about to be overwritten.
void FormatThroughScratch(char* destination, int n, const char* format, va_list args)
{
    char local[1024];
    // A text of 1023 characters plus its terminator just fits the local buffer; from n = 1024 the
    // scratch comes from the heap.
    char* scratch = n < static_cast<int>(sizeof(local)) ? local : static_cast<char*>(Allocate(n + 1, 0));
    std::vsnprintf(scratch, static_cast<size_t>(n) + 1, format, args);
    std::memcpy(destination, scratch, static_cast<size_t>(n) + 1);
    if (scratch != local)
        TarnUtil::Free(scratch, 0);
}

} // namespace

template <typename T> IString<T>::IString() : m_data(EmptyData<T>()), m_length(0), m_capacity(0) {}

template <typename T> IString<T>::IString(const T* text) : IString()
{
    Assign(text);
}

template <typename T> IString<T>::IString(const IString& other) : IString()
{
    Assign(other);
}

template <typename T> IString<T>::~IString()
{
    Release();
}

// The first block is exact, and later ones get a quarter extra, rounded up to 16 bytes, so that
// repeated appends don't reallocate each time. "hello" takes 6 units + 4 = 10 bytes. Appending "
// world" asks for 12 + 4 = 16 bytes and gets (16 + 4 + 15) / 16 * 16 = 32, a capacity of 28.
template <typename T> void* IString<T>::Allocate(int bytes, int& capacityBytes, bool& onHeap)
{
    if (m_capacity > 0)
        bytes = ((bytes + bytes / 4 + 15) / 16) * 16;
    capacityBytes = bytes;
    onHeap = true;
    return TarnUtil::Allocate(bytes, 0);
}

template <typename T> void IString<T>::Free(void* block)
{
    TarnUtil::Free(block, 0);
}

// Reports the full inline size as capacity even for a smaller request, so later growth within it
// needs no new block. A request that does not fit goes to the heap.
template <typename T>
void* IString<T>::AllocateInline(void* inlineBlock, int inlineBytes, int bytes, int& capacityBytes,
                                 bool& onHeap)
{
    if (bytes <= inlineBytes)
    {
        capacityBytes = inlineBytes;
        onHeap = false;
        return inlineBlock;
    }
    return IString<T>::Allocate(bytes, capacityBytes, onHeap);
}

// Drops the pointer without lowering the count; the caller must have saved the old block, as
// Release does.
template <typename T> void IString<T>::SetEmpty()
{
    m_data = EmptyData<T>();
    m_length = 0;
    m_capacity = 0;
}

// Gives up one ownership and frees the block when the count was 1, the last owner. The
// acquire-release order makes the other owners' earlier accesses finish before the free. A
// capacity of 0 or less means there is nothing to give up.
template <typename T> void IString<T>::ReleaseHeld(const Held& held)
{
    if (held.capacity <= 0)
        return;
    // An inline block has count 0 and is never shared; the fixed string's Free slot skips it.
    std::uint32_t before = CountWord(held.data).fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 1)
        Free(reinterpret_cast<unsigned char*>(held.data) - 4);
}

template <typename T> void IString<T>::Release()
{
    Held held{m_data, m_capacity};
    SetEmpty();
    ReleaseHeld(held);
}

// Tells whether writing n units, terminator included, needs another block: the present one is too
// small or has other owners. The acquire load pairs with the release in ReleaseHeld, so a count
// seen as 1 means that former owners are done with the block.
template <typename T> bool IString<T>::NeedsBlock(int n) const
{
    if (m_capacity < n)
        return true;
    return m_capacity > 0 && CountWord(m_data).load(std::memory_order_acquire) > 1;
}

// Moves the string to a block of its own with room for n units or the present text, whichever is
// larger. With copy false the text is dropped and m_length becomes 0. With kept set, the caller
// receives the old block and must pass it to ReleaseHeld after its last read from it.
template <typename T> void IString<T>::Reallocate(int n, bool copy, Held* kept)
{
    int request = n > m_length + 1 ? n : m_length + 1;
    int capacityBytes = 0;
    bool onHeap = true;
    // The 4 extra bytes are the count word. It starts at 1 for a heap block and at 0 for an inline
    // one, which marks the latter as not shareable.
    auto* block = static_cast<unsigned char*>(
        Allocate(request * static_cast<int>(sizeof(T)) + 4, capacityBytes, onHeap));
    *reinterpret_cast<std::uint32_t*>(block) = onHeap ? 1 : 0;
    T* data = reinterpret_cast<T*>(block + 4);
    if (copy)
    {
        MoveUnits(data, m_data, m_length + 1);
    }
    else
    {
        data[0] = 0;
        m_length = 0;
    }
    Held old{m_data, m_capacity};
    m_data = data;
    // Capacity is in units and includes the terminator: 16 bytes give 12 char units or 6 unsigned
    // short units.
    m_capacity = (capacityBytes - 4) / static_cast<int>(sizeof(T));
    if (kept)
        *kept = old;
    else
        ReleaseHeld(old);
}

// Keeps the text. Even when the size suffices, a shared block is replaced by a private copy, which
// is why in-place edits call this first.
template <typename T> void IString<T>::Reserve(int n)
{
    if (NeedsBlock(n))
        Reallocate(n, true, nullptr);
}

template <typename T> bool IString<T>::PointsIntoStorage(const T* p) const
{
    return m_capacity > 0 && p >= m_data && p < m_data + m_capacity;
}

template <typename T> void IString<T>::Assign(const IString& other)
{
    if (&other == this)
        return;
    // A count of 0 marks an inline block, which lives inside the other string and would vanish
    // with it; such text is copied further down.
    if (other.m_capacity > 0 && CountWord(other.m_data).load(std::memory_order_relaxed) > 0)
    {
        if (other.m_data == m_data)
            return;
        // Relaxed order is enough, since the other string already holds the block alive.
        CountWord(other.m_data).fetch_add(1, std::memory_order_relaxed);
        Release();
        m_data = other.m_data;
        m_length = other.m_length;
        m_capacity = other.m_capacity;
        return;
    }
    if (other.m_length == 0)
    {
        Release();
        return;
    }
    Assign(other.m_data, other.m_length);
}

template <typename T> void IString<T>::Assign(const T* text)
{
    if (!text || !*text)
    {
        Release();
        return;
    }
    if (text == m_data && m_capacity > 0)
        return;
    Assign(text, UnitLength(text));
}

// Accepts text that lies inside this string, for example its own tail. The length must not exceed
// the units readable at text.
template <typename T> void IString<T>::Assign(const T* text, int length)
{
    if (!text || length <= 0)
    {
        Release();
        return;
    }
    Held kept;
    if (NeedsBlock(length + 1))
        Reallocate(length + 1, false, &kept);
    // The text may lie inside the current block: memmove in place, or read from the kept old block.
    MoveUnits(m_data, text, length);
    // Written after the move: with overlapping text, an earlier terminator could overwrite units
    // not yet read.
    m_data[length] = 0;
    m_length = length;
    ReleaseHeld(kept);
}

// Appending a string to itself works: the length is measured before the old terminator is
// overwritten, and a replaced block stays readable until the end. When both texts are empty, a
// reserved block is given back.
template <typename T> void IString<T>::Append(const T* text)
{
    int added = text ? UnitLength(text) : 0;
    int total = m_length + added;
    if (total == 0)
    {
        Release();
        return;
    }
    if (added == 0)
        return;
    Held kept;
    if (NeedsBlock(total + 1))
        Reallocate(total + 1, true, &kept);
    MoveUnits(m_data + m_length, text, added);
    m_data[total] = 0;
    m_length = total;
    ReleaseHeld(kept);
}

template <typename T> int IString<T>::AppendChar(T unit)
{
    // Room for the new unit and the terminator.
    Reserve(m_length + 2);
    m_data[m_length] = unit;
    m_data[m_length + 1] = 0;
    return ++m_length;
}

// A negative length means "measure the text", and the position is clamped to the string: -3
// inserts at the front, 99 in "abc" at the end.
template <typename T> void IString<T>::Insert(int position, const T* text, int length)
{
    if (!text)
        length = 0;
    else if (length < 0)
        length = UnitLength(text);
    if (position < 0)
        position = 0;
    if (position > m_length)
        position = m_length;
    int total = m_length + length;
    if (total == 0)
    {
        Release();
        return;
    }
    if (length == 0)
        return;
    if (PointsIntoStorage(text) && !NeedsBlock(total + 1))
    {
        // Moving the tail up would shift the text itself: insert a copy.
        IStringFixed<T, 256> copy;
        copy.Assign(text, length);
        // Recurses once at most, since the copy lies outside this string's storage.
        Insert(position, copy.GetData(), length);
        return;
    }
    Held kept;
    // When a new block is needed, the text may still point into the old one, which stays unchanged
    // and alive in kept.
    if (NeedsBlock(total + 1))
        Reallocate(total + 1, true, &kept);
    // Moves the tail with its terminator first, to free the gap. Inserting "XY" at 1 in "abc"
    // moves "bc" and the zero from 1 to 3, then fills 1 and 2 to give "aXYbc".
    MoveUnits(m_data + position + length, m_data + position, m_length - position + 1);
    MoveUnits(m_data + position, text, length);
    m_length = total;
    ReleaseHeld(kept);
}

// A negative count erases to the end; a larger count than remains is cut to fit. Removing the
// whole text releases the block instead of keeping it for reuse.
template <typename T> void IString<T>::Erase(int position, int count)
{
    if (position < 0)
        position = 0;
    if (position > m_length)
        position = m_length;
    if (count < 0)
    {
        if (position == 0)
        {
            Release();
            return;
        }
        if (position == m_length)
            return;
        Reserve(position + 1);
        m_data[position] = 0;
        m_length = position;
        return;
    }
    if (count > m_length - position)
        count = m_length - position;
    if (count == 0)
        return;
    if (count == m_length)
    {
        Release();
        return;
    }
    Reserve(m_length + 1);
    // The + 1 carries the terminator along, so no separate write is needed.
    MoveUnits(m_data + position, m_data + position + count, m_length - position - count + 1);
    m_length -= count;
}

template <typename T> void IString<T>::RemoveLast(int n)
{
    if (n <= 0)
        return;
    if (n < m_length)
        Erase(m_length - n, n);
    else
        Release();
}

template <typename T> void IString<T>::RemoveFirst(int n)
{
    if (n <= 0)
        return;
    if (n < m_length)
        Erase(0, n);
    else
        Release();
}

template <typename T> bool IString<T>::RemoveChar(T unit)
{
    // Checked first so that a shared block is not copied when there is nothing to remove.
    if (FindChar(unit, 0) < 0)
        return false;
    Reserve(m_length + 1);
    // Compacts in one pass: w trails r, so a unit is read before its place can be overwritten.
    int w = 0;
    for (int r = 0; r < m_length; ++r)
    {
        if (m_data[r] != unit)
            m_data[w++] = m_data[r];
    }
    m_data[w] = 0;
    m_length = w;
    if (w == 0)
        Release();
    return true;
}

// Measures with a copy of args, because a va_list can't be read twice, then formats. Returns the
// length, 0 for an empty result or -1 if formatting fails; in the last two cases the old text is
// released.
template <typename T>
int IString<T>::FormatV(const char* format, va_list args) requires std::is_same_v<T, char>
{
    va_list measure;
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n <= 0)
    {
        Release();
        return n < 0 ? -1 : 0;
    }
    if (NeedsBlock(n + 1))
    {
        // A new block: arguments that point into the old one stay readable until it is released.
        Held kept;
        Reallocate(n + 1, false, &kept);
        std::vsnprintf(m_data, static_cast<size_t>(n) + 1, format, args);
        m_length = n;
        ReleaseHeld(kept);
    }
    else
    {
        // The present block is large enough, but an argument may be this very text, so the result
        // is built elsewhere and copied in.
        FormatThroughScratch(m_data, n, format, args);
        m_length = n;
    }
    return n;
}

template <typename T> int IString<T>::Format(const char* format, ...) requires std::is_same_v<T, char>
{
    va_list args;
    va_start(args, format);
    int n = FormatV(format, args);
    va_end(args);
    return n;
}

// Formats as UTF-8 and converts back, so the arguments are read by the narrow rules: %s takes a
// char text. The result counts 16-bit units, which can be fewer than the UTF-8 bytes formatted.
template <typename T>
int IString<T>::FormatV(const unsigned short* format, va_list args) requires std::is_same_v<T, unsigned short>
{
    StringFixed<512> narrowFormat;
    Utf16ToUtf8(format, narrowFormat);
    StringFixed<1024> narrow;
    int n = narrow.FormatV(narrowFormat.GetData(), args);
    if (n <= 0)
    {
        Release();
        return n;
    }
    Utf8ToUtf16(narrow.GetData(), *this);
    return m_length;
}

template <typename T>
int IString<T>::Format(const unsigned short* format, ...) requires std::is_same_v<T, unsigned short>
{
    va_list args;
    va_start(args, format);
    int n = FormatV(format, args);
    va_end(args);
    return n;
}

// Unlike FormatV, a failure returns -1 and leaves the text as it was. The result is the number of
// characters added, not the new length.
template <typename T>
int IString<T>::AppendFormatV(const char* format, va_list args) requires std::is_same_v<T, char>
{
    va_list measure;
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0)
        return -1;
    if (n == 0)
    {
        if (m_length == 0)
            Release();
        return 0;
    }
    int total = m_length + n;
    if (NeedsBlock(total + 1))
    {
        Held kept;
        // Copies the present text but leaves the old block intact in kept, so arguments that point
        // into it still read correctly.
        Reallocate(total + 1, true, &kept);
        std::vsnprintf(m_data + m_length, static_cast<size_t>(n) + 1, format, args);
        ReleaseHeld(kept);
    }
    else
    {
        // Formatting in place would overwrite the terminator of a text that may be an argument.
        FormatThroughScratch(m_data + m_length, n, format, args);
    }
    m_length = total;
    return n;
}

template <typename T> int IString<T>::AppendFormat(const char* format, ...) requires std::is_same_v<T, char>
{
    va_list args;
    va_start(args, format);
    int n = AppendFormatV(format, args);
    va_end(args);
    return n;
}

template <typename T> int IString<T>::FormatInt(int value) requires std::is_same_v<T, char>
{
    return Format("%d", value);
}

template <typename T> int IString<T>::AppendInt(int value) requires std::is_same_v<T, char>
{
    return AppendFormat("%d", value);
}

template <typename T> int IString<T>::AppendInt64(long long value) requires std::is_same_v<T, char>
{
    return AppendFormat("%lld", value);
}

// Writes "1" or "0", not words, and returns the one character added.
template <typename T> int IString<T>::AppendBool(bool value) requires std::is_same_v<T, char>
{
    Append(value ? "1" : "0");
    return 1;
}

// A negative start means 0. The terminator lies outside the range, so searching for 0 does not
// find it.
template <typename T> int IString<T>::FindChar(T unit, int start) const
{
    if (start < 0)
        start = 0;
    for (int i = start; i < m_length; ++i)
    {
        if (m_data[i] == unit)
            return i;
    }
    return -1;
}

// Replaces from left to right and reports whether anything changed. A null replacement deletes the
// matches; an empty search changes nothing.
template <typename T> bool IString<T>::ReplaceAll(const T* search, const T* replacement, int start)
{
    if (start < 0)
        start = 0;
    if (start >= m_length || !search || !*search)
        return false;
    static const T kNothing[1] = {0};
    if (!replacement)
        replacement = kNothing;
    // Also catches text taken from another string that shares this block.
    if (PointsIntoStorage(search) || PointsIntoStorage(replacement))
    {
        // Both texts must survive the edits below.
        IStringFixed<T, 64> searchCopy(search);
        IStringFixed<T, 64> replacementCopy(replacement);
        return ReplaceAll(searchCopy.GetData(), replacementCopy.GetData(), start);
    }
    int searchLength = UnitLength(search);
    int replacementLength = UnitLength(replacement);
    bool replaced = false;
    int position = start;
    while (position < m_length)
    {
        int found = FindUnits(m_data, m_length, position, search, searchLength);
        if (found < 0)
            break;
        Erase(found, searchLength);
        Insert(found, replacement, replacementLength);
        // Continues after the inserted text, so it is not searched again; replacing "a" by "aa"
        // therefore ends. "aaaa" with "aa" replaced by "a" becomes "aaa", then "aa".
        position = found + replacementLength;
        replaced = true;
    }
    return replaced;
}

// The helper edits in place and knows nothing of m_length or owners, so the block is made private
// before it and the length measured again after it.
template <typename T> bool IString<T>::CollapseWhitespace() requires std::is_same_v<T, char>
{
    if (m_length == 0)
        return false;
    Reserve(m_length + 1);
    bool changed = TarnUtil::CollapseWhitespace(m_data);
    m_length = UnitLength(m_data);
    if (m_length == 0)
        Release();
    return changed;
}

// Compares by unit, then by length: "ab" against "abc" gives -1. The stored lengths bound the
// loop, not the terminators.
template <typename T> int IString<T>::Compare(const IString& other) const
{
    int n = m_length < other.m_length ? m_length : other.m_length;
    for (int i = 0; i < n; ++i)
    {
        if (m_data[i] != other.m_data[i])
            return static_cast<int>(m_data[i]) - static_cast<int>(other.m_data[i]);
    }
    return m_length - other.m_length;
}

// The member templates are defined in this source file, so another unit type would need its own
// line here. The requires clauses leave the char-only members out of the unsigned short version.
template class IString<char>;
template class IString<unsigned short>;

// C-string helpers.

bool IsSpace(char c)
{
    // The range from tab to carriage return covers codes 9 to 13. Unlike std::isspace, the answer
    // does not depend on the locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

int StringLength(const char* text)
{
    return text ? UnitLength(text) : 0;
}

int StringLength(const unsigned short* text)
{
    return text ? UnitLength(text) : 0;
}

// Neither text may be null. The cast to signed char gives one order on every platform: bytes from
// 0x80 up count as negative and sort before ASCII.
int StringCompare(const char* a, const char* b)
{
    while (*a && *a == *b)
    {
        ++a;
        ++b;
    }
    return static_cast<signed char>(*a) - static_cast<signed char>(*b);
}

// Looks at no more than n characters and stops at a common terminator; n of 0 or less gives 0.
int StringCompareN(const char* a, const char* b, int n)
{
    for (int i = 0; i < n; ++i)
    {
        if (a[i] != b[i])
            return static_cast<signed char>(a[i]) - static_cast<signed char>(b[i]);
        if (!a[i])
            return 0;
    }
    return 0;
}

namespace
{

int UpperUnit(char c)
{
    // Sign extension comes first: the byte 0xE9 becomes 0xFFE9 before towupper sees it. The
    // outcome of towupper depends on the C locale.
    auto unit = static_cast<unsigned short>(static_cast<signed char>(c));
    return static_cast<unsigned short>(std::towupper(unit));
}

} // namespace

int CompareNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b)
    {
        int ua = UpperUnit(*a);
        int ub = UpperUnit(*b);
        if (ua != ub)
            return ua - ub;
        if (!*a)
            return 0;
    }
}

// The size includes the terminator: "hello" into a size of 4 gives "hel". A null source gives an
// empty text, and a size below 1 leaves the destination untouched.
char* StringCopy(char* destination, int size, const char* source)
{
    if (size < 1)
        return destination;
    int i = 0;
    if (source)
    {
        for (; i < size - 1 && source[i]; ++i)
            destination[i] = source[i];
    }
    destination[i] = 0;
    return destination;
}

// Skips leading whitespace, takes one optional sign and stops at the first non-digit. No digits,
// or null, gives 0, so the result can't be told from a real "0".
int StringToInt(const char* text, int* out)
{
    std::uint32_t value = 0;
    if (text)
    {
        while (IsSpace(*text))
            ++text;
        bool negative = false;
        if (*text == '-' || *text == '+')
            negative = *text++ == '-';
        for (; IsDigit(*text); ++text)
        {
            auto digit = static_cast<std::uint32_t>(*text - '0');
            // Unsigned arithmetic wraps on overflow, where int would be undefined: "4294967297"
            // gives 1. Negative numbers are built by subtraction: "-12" goes from 0 to -1 to -12,
            // modulo 2^32.
            value = negative ? value * 10u - digit : value * 10u + digit;
        }
    }
    int result = static_cast<int>(value);
    if (out)
        *out = result;
    return result;
}

const char* FindSubstring(const char* text, const char* pattern)
{
    if (!text || !pattern)
        return nullptr;
    return std::strstr(text, pattern);
}

// Finds the last match that lies wholly within the first n characters; a negative or too large n
// means the whole text. For "abcabc" and "bc", n = 6 finds offset 4, but n = 5 finds offset 1. An
// empty pattern matches at n.
const char* FindLastN(const char* text, const char* pattern, int n)
{
    if (!text || !pattern)
        return nullptr;
    int length = StringLength(text);
    if (n < 0 || n > length)
        n = length;
    int patternLength = StringLength(pattern);
    for (int start = n - patternLength; start >= 0; --start)
    {
        if (std::memcmp(text + start, pattern, static_cast<size_t>(patternLength)) == 0)
            return text + start;
    }
    return nullptr;
}

const char* FindLast(const char* text, const char* pattern)
{
    return FindLastN(text, pattern, -1);
}

const char* FindLastChar(const char* text, char character)
{
    // Searching for 0 finds the terminator, as strrchr counts it as part of the text.
    return text ? std::strrchr(text, character) : nullptr;
}

// Trims both ends and shrinks each inner run to its last character, which is not turned into a
// space: "a \tb" becomes "a\tb".
bool CollapseWhitespace(char* text)
{
    if (!text)
        return false;
    int r = 0;
    while (IsSpace(text[r]))
        ++r;
    int w = 0;
    while (text[r])
    {
        if (IsSpace(text[r]))
        {
            while (IsSpace(text[r + 1]))
                ++r;
        }
        text[w++] = text[r++];
    }
    // One step back is enough, since runs have already shrunk to one character.
    if (w > 0 && IsSpace(text[w - 1]))
        --w;
    text[w] = 0;
    // Here r is the old length and w the new one, so the result says whether the text got shorter.
    return w != r;
}

} // namespace TarnUtil
