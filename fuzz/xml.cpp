// The XML reader on any text, walked by a program of reader calls; and records of nested elements,
// typed scalars (attributes or child elements) and string lists written by the writer, printed plain or
// pretty, read back with the same values.

#include "foundation/SerializeBufferXml.h"
#include "fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>
#include <vector>

using TarnUtil::CalendarTime;
using TarnUtil::List;
using TarnUtil::StringFixed;

namespace
{

// Element and scalar names must outlive the writer's document.
const char* const kRecordNames[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"};
// Indexed by a field's position in its record, so the eight names are the upper bound of the field
// count drawn in MakeRecord. Raising that count means adding names here too. Within one record
// each name is used once, which lets Read look a field up by name alone.
const char* const kFieldNames[] = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7"};
// Mixes the names the writer uses with ones it never writes, and nullptr for the reader calls that
// Walk also makes without a name.
const char* const kWalkNames[] = {nullptr, "R", "r0", "r1", "f0", "f1", "Item", "IsList", "a", "b"};

// One value to write and expect back. Only the member chosen by kind is written and compared; the
// others still hold drawn data.
struct Field
{
    int kind = 0; // 0 int, 1 bool, 2 string, 3 time, 4 string list
    int intValue = 0;
    bool boolValue = false;
    std::string text;
    CalendarTime time{};
    std::vector<std::string> list;
    bool listWithValueName = false;
};

struct Record
{
    std::vector<Field> fields;
    std::vector<Record> children;
};

// Cutting at the first NUL here keeps the expected text equal to what a C string carries: "a\0b"
// becomes "a" before it is stored, so Read compares against "a".
std::string Value(FuzzedDataProvider& input)
{
    std::string raw = input.ConsumeRandomLengthString(40);
    return std::string(raw.c_str()); // the typed writers stop at a NUL
}

// Recurses from depth 0 to depth 4 with at most three children each, so a tree holds no more than
// 1 + 3 + 9 + 27 + 81 = 121 records. When the input runs out, the range calls return their
// minimum, which gives no fields and no children and ends the recursion early.
Record MakeRecord(FuzzedDataProvider& input, int depth)
{
    Record record;
    int fields = input.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < fields; ++i)
    {
        Field field;
        field.kind = input.ConsumeIntegralInRange<int>(0, 4);
        field.intValue = input.ConsumeIntegral<int>();
        field.boolValue = input.ConsumeBool();
        field.text = Value(input);
        field.time.year = input.ConsumeIntegralInRange<int>(0, 9999);
        field.time.month = input.ConsumeIntegralInRange<int>(1, 12);
        // The day is drawn without regard to the month, so 31 February can occur; the parts must
        // come back as written, not normalised to a real date.
        field.time.day = input.ConsumeIntegralInRange<int>(1, 31);
        field.time.hour = input.ConsumeIntegralInRange<int>(0, 23);
        field.time.minute = input.ConsumeIntegralInRange<int>(0, 59);
        field.time.second = input.ConsumeIntegralInRange<int>(0, 59);
        field.time.weekday = -1;
        if (field.kind == 4)
        {
            int items = input.ConsumeIntegralInRange<int>(0, 5);
            for (int k = 0; k < items; ++k)
                field.list.push_back(Value(input));
            field.listWithValueName = input.ConsumeBool();
        }
        record.fields.push_back(field);
    }
    int children = depth < 4 ? input.ConsumeIntegralInRange<int>(0, 3) : 0;
    for (int i = 0; i < children; ++i)
        record.children.push_back(MakeRecord(input, depth + 1));
    return record;
}

// Writes the fields first and then the children, depth first. Read walks the same record in the
// same order, so a change to the names or nesting here needs the same change there.
void Write(SerializeBufferXml& writer, const Record& record, const char* name)
{
    const bool attributes = writer.IsAttributesMode();
    writer.BeginElement(name);
    for (size_t i = 0; i < record.fields.size(); ++i)
    {
        const Field& f = record.fields[i];
        const char* fieldName = kFieldNames[i];
        StringFixed<64> text(f.text.c_str());
        switch (f.kind)
        {
        case 0:
            attributes ? writer.AddIntAttribute(fieldName, f.intValue) : writer.AddIntElement(fieldName, f.intValue);
            break;
        case 1:
            attributes ? writer.AddBoolAttribute(fieldName, f.boolValue)
                       : writer.AddBoolElement(fieldName, f.boolValue);
            break;
        case 2:
            attributes ? writer.AddStringAttribute(fieldName, text) : writer.AddStringElement(fieldName, text);
            break;
        case 3:
            attributes ? writer.AddTimeAttribute(fieldName, f.time) : writer.AddTimeElement(fieldName, f.time);
            break;
        // Kind 4. Lists take the same call in both modes, with no attribute variant; the item and
        // value names passed must match those given to ReadStringList in Read.
        default:
        {
            List<TarnUtil::IString<char>> list;
            for (const std::string& item : f.list)
                list.Add(TarnUtil::IString<char>(item.c_str()));
            SerializeXml::WriteStringList(writer, fieldName, list, "Item",
                                          f.listWithValueName ? "Value" : nullptr);
            break;
        }
        }
    }
    for (size_t i = 0; i < record.children.size(); ++i)
        Write(writer, record.children[i], kRecordNames[i]);
    writer.EndElement();
}

// Expects the reader to stand at the parent of the named element and leaves it there again, so
// siblings can be read one after another.
void Read(UnSerializeBufferXml& reader, const Record& record, const char* name)
{
    FUZZ_CHECK(reader.BeginElement(name));
    for (size_t i = 0; i < record.fields.size(); ++i)
    {
        const Field& f = record.fields[i];
        const char* fieldName = kFieldNames[i];
        switch (f.kind)
        {
        case 0:
        {
            // Starts from a value that cannot equal the expected one (5 gives -6), so a read that
            // reports success without storing anything is caught.
            int value = ~f.intValue;
            FUZZ_CHECK(reader.ReadInt(fieldName, value) && value == f.intValue);
            break;
        }
        case 1:
        {
            bool value = !f.boolValue;
            FUZZ_CHECK(reader.ReadBool(fieldName, value) && value == f.boolValue);
            break;
        }
        case 2:
        {
            StringFixed<64> value;
            FUZZ_CHECK(reader.ReadString(fieldName, value));
            // Compared before the check so that both texts are printed when they differ.
            if (f.text != value.GetData())
            {
                std::fprintf(stderr, "string field: wrote \"%s\", read \"%s\"\n", f.text.c_str(), value.GetData());
                FUZZ_CHECK(f.text == value.GetData());
            }
            break;
        }
        case 3:
        {
            // The weekday is left out of the comparison: it was written as -1 and is not expected
            // back.
            CalendarTime value{};
            FUZZ_CHECK(reader.ReadTime(fieldName, value));
            FUZZ_CHECK(value.year == f.time.year && value.month == f.time.month && value.day == f.time.day &&
                       value.hour == f.time.hour && value.minute == f.time.minute &&
                       value.second == f.time.second);
            break;
        }
        default:
        {
            List<TarnUtil::IString<char>> list;
            SerializeXml::ReadStringList(reader, fieldName, list, "Item", f.listWithValueName ? "Value" : nullptr);
            // Checked before the loop because the items read index into f.list.
            FUZZ_CHECK(list.GetCount() == static_cast<int>(f.list.size()));
            size_t k = 0;
            for (const TarnUtil::IString<char>& item : list)
            {
                if (f.list[k] != item.GetData())
                {
                    std::fprintf(stderr, "list item: wrote \"%s\", read \"%s\"\n", f.list[k].c_str(), item.GetData());
                    FUZZ_CHECK(f.list[k] == item.GetData());
                }
                ++k;
            }
            break;
        }
        }
    }
    for (size_t i = 0; i < record.children.size(); ++i)
        Read(reader, record.children[i], kRecordNames[i]);
    FUZZ_CHECK(reader.EndElement(false));
}

// The same attributes flag goes to the writer and to Parse, since Read does not tell the reader
// which form to expect.
void RoundTrip(FuzzedDataProvider& input)
{
    const bool attributes = input.ConsumeBool();
    const bool pretty = input.ConsumeBool();
    Record record = MakeRecord(input, 0);
    std::string printed;
    {
        auto writer = std::make_unique<SerializeBufferXml>(attributes);
        Write(*writer, record, "R");
        StringFixed<1024> out;
        writer->Print(out, pretty);
        // Copied into a string that outlives both the writer and its output buffer, which end with
        // this block.
        printed = out.GetData();
    }
    auto reader = std::make_unique<UnSerializeBufferXml>();
    if (!reader->Parse(printed.c_str(), attributes))
    {
        std::fprintf(stderr, "printed text does not parse:\n%s\n", printed.c_str());
        FUZZ_CHECK(false);
    }
    Read(*reader, record, "R");
    if (reader->IsMissing())
    {
        // Only an empty list leaves the flag set.
        bool emptyList = false;
        // An explicit stack visits every record. The pointers stay valid because the tree is not
        // changed after MakeRecord. The check runs one way only: an empty list permits the flag
        // but does not require it.
        std::vector<const Record*> stack{&record};
        while (!stack.empty())
        {
            const Record* r = stack.back();
            stack.pop_back();
            for (const Field& f : r->fields)
                emptyList = emptyList || (f.kind == 4 && f.list.empty());
            for (const Record& c : r->children)
                stack.push_back(&c);
        }
        FUZZ_CHECK(emptyList);
    }
}

// Nothing is compared here; the calls only have to survive any document and any order, including
// an EndElement without a matching BeginElement.
void Walk(FuzzedDataProvider& input)
{
    const bool attributes = input.ConsumeBool();
    std::string text = input.ConsumeRandomLengthString(1 << 16);
    auto reader = std::make_unique<UnSerializeBufferXml>();
    // The result is ignored on purpose, so the calls below also run on a reader whose parse
    // failed.
    reader->Parse(text.c_str(), attributes);
    // Ends after 200 steps or when the input is used up, whichever comes first.
    for (int step = 0; step < 200 && input.remaining_bytes() > 0; ++step)
    {
        const char* name = kWalkNames[input.ConsumeIntegralInRange<size_t>(0, std::size(kWalkNames) - 1)];
        switch (input.ConsumeIntegralInRange<int>(0, 8))
        {
        case 0:
            reader->BeginElement(name);
            break;
        case 1:
            reader->EndElement(input.ConsumeBool());
            break;
        // GetAttribute and GetElementText are called only with a name, while BeginElement and the
        // typed reads also receive nullptr.
        case 2:
            if (name != nullptr)
                reader->GetAttribute(name);
            break;
        case 3:
            if (name != nullptr)
                reader->GetElementText(name);
            break;
        case 4:
            reader->GetText();
            break;
        case 5:
        {
            int value = 0;
            bool flag = false;
            reader->ReadInt(name, value);
            reader->ReadBool(name, flag);
            break;
        }
        case 6:
        {
            StringFixed<16> value;
            reader->ReadString(name, value);
            break;
        }
        case 7:
        {
            CalendarTime value{};
            reader->ReadTime(name, value);
            break;
        }
        default:
        {
            List<TarnUtil::IString<char>> list;
            // A list needs a name, so nullptr is replaced by the root's name.
            SerializeXml::ReadStringList(*reader, name != nullptr ? name : "R", list, "Item",
                                         input.ConsumeBool() ? "Value" : nullptr);
            break;
        }
        }
    }
}

} // namespace

// Both modes build their own reader and records on each call, so nothing carries over from one
// input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Fuzz::RunMode(data, size, {&Walk, &RoundTrip});
}
