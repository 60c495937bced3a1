// Helpers shared by the BXL2 tests: a writer whose sink collects bytes, and the documents written by hand.
#pragma once

#include "uploader/binxml/binxml_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace binxml_test
{

using Bytes = std::vector<unsigned char>;

// One element "a" holding the text "hi".
inline const Bytes kElementWithText = {
    0x42, 0x58, 0x4C, 0x32, 0x00, 0x01, 0x00, 0x00, // "BXL2", version 1
    0x01, 0x00, 0x00, 0x08, 0xE8, 0xB7, 0xBE, 0x43, // begin element, crc32("a")
    0x04, 0x04, 0x00, 0x07, 0x68, 0x69, 0x00, 0x00, // text, string "hi" NUL, one byte of padding
    0x02, 0x00, 0x00, 0x04,                         // end element
    0x0A, 0x00, 0x00, 0x04,                         // end of document
};

// Every node kind and data type once, with each amount of padding.
inline const Bytes kEveryKind = {
    0x42, 0x58, 0x4C, 0x32, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x08,
    0x1F, 0x1B, 0x25, 0x1E,                                                 // begin "item"
    0x03, 0x02, 0x00, 0x0C, 0xBF, 0x39, 0x67, 0x50, 0x00, 0x00, 0x00, 0x07, // attribute "id", type 2 {7}
    0x03, 0x04, 0x00, 0x0B, 0x5E, 0x23, 0x7E, 0x06, 0x61, 0x62, 0x00, 0x00, // attribute "name", "ab"
    0x04, 0x01, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, // text type 1 {1, 0xFFFFFFFF}
    0x05, 0x04, 0x00, 0x08, 0x78, 0x79, 0x7A, 0x00,                         // string "xyz"
    0x06, 0x04, 0x00, 0x0A, 0x85, 0xD9, 0x44, 0x62, 0x37, 0x00, 0x00, 0x00, // named string "count", "7"
    0x04, 0x05, 0x00, 0x07, 0xDE, 0xAD, 0xBE, 0x00,                         // raw text DE AD BE
    0x08, 0x00, 0x00, 0x04,                                                 // begin symbol table
    0x07, 0x04, 0x00, 0x0C, 0x64, 0x08, 0xD0, 0x41, 0x73, 0x79, 0x6D, 0x00, // symbol "sym"
    0x09, 0x00, 0x00, 0x04,                                                 // end symbol table
    0x02, 0x00, 0x00, 0x04,                                                 // end element
    0x0A, 0x00, 0x00, 0x04,                                                 // end of document
};

constexpr uint32_t kHashA = 0xE8B7BE43;
constexpr uint32_t kHashItem = 0x1F1B251E;
constexpr uint32_t kHashId = 0xBF396750;
constexpr uint32_t kHashName = 0x5E237E06;
constexpr uint32_t kHashCount = 0x85D94462;
constexpr uint32_t kHashSym = 0x6408D041;

// A writer in its own aligned block whose sink appends to `bytes` and whose messages go to `errors`.
struct CapturingWriter
{
    alignas(8) unsigned char memory[512];
    zelBinxmlWriter* writer = nullptr;
    Bytes bytes;
    std::vector<std::string> errors;
    std::vector<std::pair<uint32_t, std::string>> symbols;
    uint32_t nullRequests = 0; // bytes the writer asked the sink to supply itself
    int shortBy = 0;           // the sink takes this many bytes fewer than offered, once

    CapturingWriter()
    {
        zelBinxmlWriterCallbacks callbacks{&Sink, &Error, &Symbol};
        writer = zelBinxmlWriterCreate(memory, sizeof(memory), &callbacks, this);
    }

    static uint32_t Sink(void* user, const void* data, uint32_t count)
    {
        auto* self = static_cast<CapturingWriter*>(user);
        if (data == nullptr)
        {
            self->nullRequests += count;
            for (uint32_t i = 0; i < count; ++i)
                self->bytes.push_back(static_cast<unsigned char>(i));
        }
        else
        {
            const auto* p = static_cast<const unsigned char*>(data);
            self->bytes.insert(self->bytes.end(), p, p + count);
        }
        const uint32_t took = count - static_cast<uint32_t>(self->shortBy);
        self->shortBy = 0;
        return took;
    }
    static void Error(void* user, const char* text, int)
    {
        static_cast<CapturingWriter*>(user)->errors.emplace_back(text);
    }
    static void Symbol(void* user, uint32_t hash, const char* name)
    {
        static_cast<CapturingWriter*>(user)->symbols.emplace_back(hash, name);
    }
};

} // namespace binxml_test
