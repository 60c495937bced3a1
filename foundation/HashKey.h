#pragma once

#include "foundation/String.h"
#include "foundation/StringHash.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace TarnUtil
{

// The bucket of a key in a chained hash table of B buckets is HashKey<K>::Get(key) % B, and two keys are one
// when HashKey<K>::Equal says so. Integer keys are taken as unsigned; pointer keys drop their low 8 bits, so
// that objects less than 256 bytes apart share a bucket; string keys use HashString of their text. Keys that
// are names are usually hashed by the caller and stored as integers.
template <typename K, typename Enable = void> struct HashKey;

template <typename K> struct HashKey<K, std::enable_if_t<std::is_integral_v<K> || std::is_enum_v<K>>>
{
    static size_t Get(K key)
    {
        using Unsigned =
            std::make_unsigned_t<typename std::conditional_t<std::is_enum_v<K>, std::underlying_type<K>,
                                                             std::type_identity<K>>::type>;
        return static_cast<Unsigned>(key);
    }
    static bool Equal(K a, K b) { return a == b; }
};

template <typename K> struct HashKey<K*>
{
    static size_t Get(const K* key) { return reinterpret_cast<uintptr_t>(key) >> 8; }
    static bool Equal(const K* a, const K* b) { return a == b; }
};

template <> struct HashKey<IString<char>>
{
    static size_t Get(const IString<char>& key) { return static_cast<uint32_t>(HashString(key.c_str())); }
    static bool Equal(const IString<char>& a, const IString<char>& b) { return a.Compare(b) == 0; }
};

} // namespace TarnUtil
