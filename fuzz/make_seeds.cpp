// Writes the seed corpora of the fuzz targets into the folder given (fuzz/corpus): inputs made by the
// project's own writers, each behind the byte that selects a target's mode, and byte vectors of the unit
// tests. Run by hand when a format
// changes (build-fuzz/bin/fuzz_make_seeds fuzz/corpus); the results are committed.

#include "foundation/Compression.h"
#include "foundation/IniFile.h"
#include "foundation/SerializeBufferXml.h"
#include "launcher/identity/ApplicationRegistry.h"
#include "launcher/identity/UserAttributes.h"
#include "netlog/externallogging/ExternalLoggingPackets.h"
#include "netlog/udp/UdpPackets.h"
#include "uploader/binxml/binxml_testutil.h"
#include "uploader/binxml/binxml_writer.h"
#include "uploader/kivra/kivra_message.h"

#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace
{

// Each seed is a small byte vector stored as target/name under this root, which main sets before
// anything is written. The functions for the single areas make their bytes with the project's
// writers or spell them out, then pass them to Write, which puts a mode byte in front, or to
// WriteRaw, which does not. Targets that draw numbers take them from the end of their input, so
// Tail builds those bytes and they go behind the payload. Its pairs must follow the order of the
// draws in the target, and a change there needs the same change here.
fs::path g_root;

// A literal reaches this as a string that ends at its first NUL, so zero bytes have to be added as
// Bytes.
Bytes B(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The left side is taken by value and returned, so neither operand changes and several parts can
// be chained.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The seed file target/name of the corpus folder, for targets that take the input as it is.
void WriteRaw(const char* target, const char* name, const Bytes& bytes)
{
    fs::create_directories(g_root / target);
    // Replaces a seed of the same name, but one whose name is dropped from the code stays in the
    // folder until it is deleted by hand. Binary mode keeps line ends as they are.
    std::ofstream(g_root / target / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A seed behind the byte that selects the target's mode.
void Write(const char* target, const char* name, unsigned char mode, const Bytes& body)
{
    // The braces make a vector of one element; parentheses would make one of that many zero bytes.
    // Mode 1 with the body AB gives the bytes 01 41 42.
    WriteRaw(target, name, Bytes{mode} + body);
}

void AppendBigEndian32(Bytes& out, uint32_t value)
{
    // The shift must be signed, since the loop ends when it falls to -8. The value 258 gives 00 00
    // 01 02.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

Bytes ReadFile(const fs::path& path)
{
    // A file that cannot be opened gives an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes that make FuzzedDataProvider's ConsumeIntegralInRange calls, in call order, return the given
// values: each value takes the bytes its range needs, read from the end of the input, most significant
// first.
Bytes Tail(const std::vector<std::pair<uint64_t, int>>& valuesAndBytes)
{
    Bytes tail;
    for (const auto& [value, bytes] : valuesAndBytes)
    {
        Bytes part;
        // Low byte first, because the provider reads backwards and takes the last byte as the
        // highest: 300 in two bytes is stored as 2C 01.
        for (int i = 0; i < bytes; ++i)
            part.push_back(static_cast<unsigned char>(value >> (8 * i)));
        // Each value goes in front of the earlier ones, so the first draw finds its bytes at the
        // very end: 6, 1 and 3 in one byte each give 03 01 06.
        tail.insert(tail.begin(), part.begin(), part.end());
    }
    return tail;
}

void Ini()
{
    TarnUtil::IniFile file;
    file.SetValue("", "WorkingDirectory", "C:/Games");
    file.SetValue("Display", "Width", "800");
    file.SetInt("Display", "Height", 600);
    file.SetBool("Logging", "EnableDataCompression", true);
    file.SetValue("Server", "Host", "log1.example", 2, 3);
    TarnUtil::StringFixed<256> text;
    file.WriteText(text);
    Write("ini", "written-text", 0, B(text.GetData()));
    TarnUtil::StringFixed<256> line;
    file.WriteCommandLine(line);
    Write("ini", "written-command-line", 1, B(line.GetData()));
    // Spelled out by hand to mix line ends (LF, CR LF and a lone CR), a section name repeated in
    // the other case, a line with nothing before its equals sign, and blanks inside and outside of
    // quotes.
    Write("ini", "sections", 0, B("a=1\n[S]\r\nb=2\r[s]\nc=3\n;x\n#y\n=z\n9lives=yes\n  key  =  \"  spaced  \"  \n"));
    Write("ini", "command-line", 1,
          B("WorkingDirectory=C:/Games Display:Width=800 \"Settings:Title\"=x Name=\"A \"\"B\"\"\" -x  "));
    // Not ini text but material for the target's own draws. In a string draw, a backslash followed
    // by some other character ends the string and both are consumed, so the first two string draws
    // give "section" and "ey".
    Write("ini", "round-trip", 2, B("section\\key\\value"));
    Write("ini", "round-trip-command-line", 3, B("section\\key\\value"));
}

void Text()
{
    Write("text", "fields", 0, B(" ab ,c\n\"  \",\"a\"\"b\"\r\nline\rnext"));
    Write("text", "utf8", 1, Bytes{0xF0, 0x9F, 0x98, 0x80, 0xC3, 0xA9, 0x41});
    Write("text", "utf16", 1, Bytes{0x3D, 0xD8, 0x00, 0xDE, 0xE9, 0x00});
    Write("text", "base64", 2, Bytes{'a', 'b', 'c', 0xFB, 0xFF});
    // A leap day, which a check of month lengths without the leap-year rule would turn down. The
    // next seed has a blank for the T and no Z.
    Write("text", "date", 3, B("2024-02-29T13:05:09Z"));
    Write("text", "date-blank", 3, B("2024-02-29 13:05:09"));
}

void Xml()
{
    // The same record is written twice, with its values as attributes and then as child elements,
    // so both ways of reading get a seed.
    for (bool attributes : {true, false})
    {
        SerializeBufferXml writer(attributes);
        writer.BeginElement("Registry");
        writer.BeginElement("App");
        // Holds an ampersand and an angle bracket, which have to be escaped for the text to stay
        // well-formed.
        TarnUtil::StringFixed<32> name("Quillon & <Co>");
        TarnUtil::CalendarTime when;
        when.year = 2024;
        when.month = 2;
        when.day = 29;
        if (attributes)
        {
            writer.AddIntAttribute("Version", 3);
            writer.AddStringAttribute("Name", name);
            writer.AddTimeAttribute("Installed", when);
        }
        else
        {
            writer.AddIntElement("Version", 3);
            writer.AddStringElement("Name", name);
            writer.AddTimeElement("Installed", when);
        }
        TarnUtil::List<TarnUtil::IString<char>> params;
        params.Add(TarnUtil::IString<char>("-x"));
        // An entry of a single blank, which a reader that trims its text would lose.
        params.Add(TarnUtil::IString<char>(" "));
        SerializeXml::WriteStringList(writer, "Params", params, "AppInstallParam", nullptr);
        writer.EndElement();
        writer.EndElement();
        TarnUtil::StringFixed<512> text;
        writer.Print(text, !attributes);
        // The reader's mode is the last byte of the input.
        Write("xml", attributes ? "attributes" : "elements", 0, B(text.GetData()) + Bytes{static_cast<unsigned char>(attributes ? 1 : 0)});
    }
    // Brings in forms that the record above does not have: a byte order mark, a CDATA section with
    // a bare angle bracket, and a comment.
    Write("xml", "bom-cdata", 0, B("\xEF\xBB\xBF<R a=\"1\"><C><![CDATA[x<y]]></C><!-- c --></R>") + Bytes{1});
    Write("xml", "round-trip", 1, B("record\\fields") + Bytes{1, 0});
}

// Gives the data in the .lzma container with the trailer behind it. If the encoder cannot be set
// up the result is empty, and the caller's seed then holds just its mode byte and tail.
Bytes LzmaAlone(const Bytes& data)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 1);
    // Replaces the preset's larger dictionary; a decoder allocates by this size, so 64 KB keeps
    // its memory use low.
    options.dict_size = 1 << 16;
    // Data that does not shrink must fit too, so the buffer has the input's size and 1024 bytes
    // more for header and overhead.
    Bytes out(data.size() + 1024);
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK)
        return Bytes();
    stream.next_in = data.data();
    stream.avail_in = data.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    // LZMA_OK means there is more to do. LZMA_STREAM_END, given once the end is written, leaves
    // the loop.
    while (lzma_code(&stream, LZMA_FINISH) == LZMA_OK)
    {
    }
    // Cuts the buffer to what was written: of 1100 bytes with 1000 still free, 100 remain. This
    // has to come before the trailer, which must follow the compressed bytes directly.
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    // The wrapper's trailer: the uncompressed size, big-endian.
    AppendBigEndian32(out, static_cast<uint32_t>(data.size()));
    return out;
}

void Compression()
{
    // The repeated word gives the compressors matches to find, so the seeds hold back-references
    // and not just literal bytes.
    Bytes text = B("telemetry telemetry telemetry 0123456789 telemetry rows and log lines ");
    // capacity, knownSize and the LZMA size: room for the data, a footer length, the trailer's size.
    const Bytes tail = Tail({{4096, 3}, {0, 3}, {0, 3}});
    unsigned char zlib[512];
    int n = TarnUtil::ZlibCompress(text.data(), static_cast<int>(text.size()), zlib, sizeof(zlib), 6, true);
    Write("compression", "zlib-header", 0, Bytes(zlib, zlib + n) + tail);
    // Reuses the buffer of the first call, whose seed is already on disk by now.
    n = TarnUtil::ZlibCompress(text.data(), static_cast<int>(text.size()), zlib, sizeof(zlib), 9, false);
    Write("compression", "zlib", 0, Bytes(zlib, zlib + n) + tail);
    TarnUtil::Array<unsigned char> lz4;
    TarnUtil::Lz4Compress(text.data(), static_cast<int>(text.size()), lz4, 0, true);
    Write("compression", "lz4-footer", 0, Bytes(lz4.GetData(), lz4.GetData() + lz4.GetCount()) + tail);
    Write("compression", "lzma", 0, LzmaAlone(text) + tail);
    Write("compression", "round-trip", 1, text + Tail({{6, 1}, {1, 1}, {3, 1}}));
}

void Udp()
{
    using namespace UdpLibrary;
    const Bytes tail = Tail({{0, 4}, {0, 1}}); // encrypt code 0, no CRC
    // Shared by the packets below. Each is encoded from the start of the buffer, and the bytes it
    // returned as its length are copied into a seed before the next one overwrites them.
    uint8_t buffer[128];
    ConnectRequestPacket connect;
    connect.connectCode = 0x12345678;
    connect.maxRawPacketSize = 512;
    std::strcpy(connect.protocolName, "Logging");
    Write("udp_packets", "connect", 0, Bytes(buffer, buffer + connect.Encode(buffer, sizeof(buffer))) + tail);
    ConfirmPacket confirm;
    confirm.connectCode = 0x12345678;
    confirm.crcBytes = 2;
    confirm.encryptMethod1 = cEncryptMethodXor;
    Write("udp_packets", "confirm", 0, Bytes(buffer, buffer + confirm.Encode(buffer, sizeof(buffer))) + tail);
    TerminatePacket terminate;
    terminate.reason = cDisconnectReasonCorruptPacket;
    Write("udp_packets", "terminate", 0, Bytes(buffer, buffer + terminate.Encode(buffer, sizeof(buffer))) + tail);
    // The header announces 3000 bytes in all although just the 7 of "payload" follow, as in the
    // first of several fragments.
    uint32_t total = 3000;
    int header = ReliablePacketHeader::EncodeHeader(buffer, sizeof(buffer), 1, true, 7, &total);
    Write("udp_packets", "first-fragment", 0, Bytes(buffer, buffer + header) + B("payload") + tail);
    // Two bytes of packet head are in place, so the first sub-packet starts at offset 2. Each
    // append returns the new total length, which is where the next one starts.
    uint8_t multi[64] = {0, cUdpPacketMulti};
    int length = AppendMultiSubPacket(multi, 2, sizeof(multi), reinterpret_cast<const uint8_t*>("ab"), 2);
    length = AppendMultiSubPacket(multi, length, sizeof(multi), reinterpret_cast<const uint8_t*>("xyz"), 3);
    Write("udp_packets", "multi", 0, Bytes(multi, multi + length) + tail);
    uint8_t group[64] = {0, cUdpPacketGroup};
    length = AppendGroupMember(group, 2, sizeof(group), reinterpret_cast<const uint8_t*>("a"), 1);
    Write("udp_packets", "group", 0, Bytes(group, group + length) + tail);
    Write("udp_packets", "round-trip", 1, B("0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnop"));

    // The connection target: a few datagrams of the unit tests (hostile) and a message run (delivery).
    Write("udp_connection", "datagrams", 0,
          Bytes{0, 3, 2, 'a', 'b', 5, 'x', 0, 25, 1, 'a', 5, 'x', 0, 9, 0, 0, 17, 0, 'h', 'e', 'l', 'l', 'o'});
    Write("udp_connection", "delivery", 1, B("message one, message two and a longer third message of the run"));
}

// Copies the bytes out, so the result stays valid after the writer is gone.
Bytes Packet(const ExternalLogging::PacketWriter& writer)
{
    return Bytes(writer.GetData(), writer.GetData() + writer.GetLength());
}

void ExternalLoggingPackets()
{
    using namespace ExternalLogging;
    PacketWriter log;
    PacketLogEntry(4, "#Startup.log", "Starting launcher").Serialize(log);
    Write("external_logging", "log-entry", 0, Packet(log));
    SimpleDatabaseTable table;
    table.SetName("client_event");
    table.GetOrCreateElement("event_type_id").SetValue(int32_t(1));
    table.GetOrCreateElement("event_type_specific_1").SetValue("x");
    PacketWriter entry;
    PacketDatabaseEntry(table).Serialize(entry);
    Write("external_logging", "database-entry", 0, Packet(entry));
    // A plain batch of the two, in an aggregate list.
    Bytes batch;
    // A packet goes behind its length in four big-endian bytes, and a length of 0 closes the
    // batch: packets of 20 and 30 bytes make 4 + 20 + 4 + 30 + 4 = 62 bytes.
    for (const Bytes& p : {Packet(log), Packet(entry)})
    {
        AppendBigEndian32(batch, static_cast<uint32_t>(p.size()));
        batch.insert(batch.end(), p.begin(), p.end());
    }
    batch.insert(batch.end(), {0, 0, 0, 0});
    PacketWriter list;
    PacketAggregatePacketList(batch.data(), batch.size()).Serialize(list);
    Write("external_logging", "aggregate-list", 0, Packet(list));
    Write("external_logging", "round-trip", 1, B("#Channel\\message\\client_event\\column\\value"));
}

// Gathers what a writer puts out. A null pointer asks for a message's separate data; the messages
// made here have none, so the answer is 0 bytes.
struct Collect
{
    Bytes bytes;
    static uint32_t Sink(void* user, const void* data, uint32_t count)
    {
        auto* self = static_cast<Collect*>(user);
        const auto* p = static_cast<const unsigned char*>(data);
        if (p != nullptr)
            self->bytes.insert(self->bytes.end(), p, p + count);
        return p != nullptr ? count : 0;
    }
};

void Binxml()
{
    // One block serves both writers in turn, so the first must be destroyed before the second is
    // created in it.
    alignas(8) static unsigned char memory[1024];
    // A message as the client sends it.
    Collect message;
    zelBinxmlWriterCallbacks callbacks{&Collect::Sink, nullptr, nullptr};
    zelBinxmlWriter* writer = zelBinxmlWriterCreate(memory, sizeof(memory), &callbacks, &message);
    zelKivraEncoder encoder;
    zelKivraEncoderInit(&encoder);
    // Zeroed first, so the fields not named below, the data source among them, stay zero or null.
    zelKivraMessage m{};
    m.productName = "Kestrix";
    m.productVersion = "1.0.0";
    m.sessionName = "Kestrix-0000000100000002.session";
    m.hostName = "host";
    m.fileName = "main.cpp";
    m.lineNumber = 42;
    m.message = "crash";
    // Name and value belong together: with a name alone the message would be refused and the seed
    // would be empty.
    m.labelName = "label";
    m.labelValue = "value";
    m.eventType = ZEL_KIVRA_EVENT_CALLSTACK;
    m.timestamp = 1700000000;
    zelKivraSerializeMessage(writer, &m, &encoder);
    zelBinxmlWriterDestroy(writer, nullptr, nullptr);

    // A reply of the service.
    Collect reply;
    // The callbacks are the same as before, but another Collect is passed along, which keeps the
    // reply's bytes apart from the message's.
    writer = zelBinxmlWriterCreate(memory, sizeof(memory), &callbacks, &reply);
    const uint32_t session = 77;
    zelBinxmlWriterBeginDocument(writer);
    zelBinxmlWriterBeginElementByName(writer, "kivrastream");
    zelBinxmlWriterBeginElementByName(writer, "sessionid");
    zelBinxmlWriterTextType2(writer, &session, 1);
    zelBinxmlWriterEndElement(writer);
    zelBinxmlWriterBeginElementByName(writer, "corestatus");
    zelBinxmlWriterBeginElementByName(writer, "status");
    // The length is given by hand and must change with the text; "Queued" and "thanks" both have 6
    // letters.
    zelBinxmlWriterTextString(writer, "Queued", 6);
    zelBinxmlWriterEndElement(writer);
    zelBinxmlWriterBeginElementByName(writer, "message");
    zelBinxmlWriterTextString(writer, "thanks", 6);
    zelBinxmlWriterEndElement(writer);
    zelBinxmlWriterEndElement(writer);
    zelBinxmlWriterEndElement(writer);
    zelBinxmlWriterEndDocument(writer);
    zelBinxmlWriterDestroy(writer, nullptr, nullptr);

    // Node buffer sizes and piece sizes of the readers, then the stream.
    const Bytes parseTail = Tail({{65536, 3}, {300, 2}, {300, 2}, {300, 2}, {300, 2}});
    Write("bxl2", "message", 0, message.bytes + parseTail);
    Write("bxl2", "reply", 0, reply.bytes + parseTail);
    Write("bxl2", "every-kind", 0, binxml_test::kEveryKind + parseTail);
    Write("bxl2", "element-with-text", 0, binxml_test::kElementWithText + parseTail);
    Write("bxl2", "round-trip", 1, B("element\\text\\attribute\\values"));
    // The reply run draws its buffer size from 0 to 70000. That range goes beyond 65535 and so
    // takes three bytes, even for a small value.
    Write("kivra", "reply", 0, reply.bytes + Tail({{65536, 3}}));
    Write("kivra", "message-stream", 0, message.bytes + Tail({{65536, 3}}));
    // Nine parts for the nine texts of the message run, in the order it draws them, from the file
    // name to the label's value.
    Write("kivra", "message", 1, B("main.cpp\\crash\\host\\Kestrix\\1.0.0\\session\\bin\\label\\value"));
    Write("kivra", "written-reply", 2, B("thanks"));
}

void Others()
{
    // HTTP: responses as a server sends them, by length, chunked and to the close.
    Write("http_response", "pipelined", 0,
          B("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5;ext=1\r\nefghi\r\n0\r\n\r\n"
            "HTTP/1.1 304 Not Modified\r\n\r\nHTTP/1.0 200 OK\r\nServer: old\r\n\r\nrest"));
    // Mode 1 builds its responses itself, so these bytes are no HTTP: they supply the bodies and
    // the choices made along the way.
    Write("http_response", "well-formed", 1, B("a body of the first response and of the second"));
    // Local page addresses.
    for (const char* address : {"pages.local/img/logo.png?v=3", "pages.local/index.html", "pages.local/up/key.txt",
                                "pages/img.png", "pages.local/", "pages.local/../secret/key.txt",
                                "pages.local/home.html", "pages.local/style.CSS"})
    {
        std::string name = address;
        // A slash in the name would ask for a folder that does not exist. The address
        // pages.local/up/key.txt becomes pages_local_up_key_txt; two addresses that differ just in
        // the replaced characters would share one file.
        for (char& c : name)
            if (c == '/' || c == '?' || c == '.')
                c = '_';
        // Without a mode byte, since this target takes its whole input as the address.
        WriteRaw("local_path", name.c_str(), B(address));
    }
    // Plug-in callbacks.
    Write("patcher_callback", "download", 0, B("object.onDownloadProgress(1024, 4096, 5000, 'Downloading', 'Ok')"));
    Write("patcher_callback", "init", 0, B("patcher.wrappedOnInit(\"Idle\", \"Good\", 'patch \\'x\\'')"));
    // The third argument holds a comma and brackets inside quotes, where they must not end it. The
    // doubled backslashes put the escapes themselves into the seed, for the target to resolve.
    Write("patcher_callback", "error", 0, B("p.onError(5, 'E_DISK', \"disk, full (really)\", '\\x41\\u00e9')"));
    Write("patcher_callback", "written", 1, B("argument\\another"));
    // Session metadata: a file as SaveMetadata writes it, and a short one.
    WriteRaw("session_metadata", "version-2", Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0xa5, 0xd4, 0xe8, 0x00, 0x00, 0x00});
    WriteRaw("session_metadata", "short", Bytes{0x02, 0x00});
    WriteRaw("session_metadata", "saved", Bytes{0xff, 0x00, 0x10, 0xa5, 0xd4, 0xe8, 0x00, 0x00, 0x00});
}

void Launcher()
{
    // The registry as the launcher writes it, read by the registry target behind its mode byte.
    const fs::path folder = fs::temp_directory_path() / "kestrix-make-seeds";
    // A scratch folder for the files that the launcher's own code writes. They are read back as
    // seeds, and the folder is removed further down.
    fs::create_directories(folder);
    {
        QlUtils::ApplicationRegistry::Environment environment;
        environment.folder = folder.string();
        QlUtils::ApplicationRegistry registry(environment);
        if (registry.Open("{seed}", QlUtils::ApplicationRegistry::ModeWrite, 0) ==
            QlUtils::ApplicationRegistry::OpenOk)
        {
            QlUtils::ApplicationRegistryKey key;
            key.guid.Assign("{7A1B0C4E-0000-4000-8000-000000000001}");
            key.path.Assign("/games/quillon");
            key.environment.Assign("Live");
            QlUtils::ApplicationRegistryEntry* entry = registry.FindOrAdd(key);
            entry->name.Assign("Kestrix");
            entry->version.Assign("1.0.0.0");
            entry->installInfo.params.Add(TarnUtil::IString<char>("-x"));
            entry->lastUpdateInfo.updateTime.year = 2024;
            entry->lastUpdateInfo.url.Assign("http://patch.example/digest.xml");
            // The seeds are read from the file and not from the registry object, so the entry has
            // to be saved before the registry is closed.
            registry.Save();
        }
        registry.Close();
    }
    const Bytes text = ReadFile(folder / QlUtils::ApplicationRegistry::kFileName);
    // The file's text, then the byte that asks for an added entry.
    WriteRaw("registry", "written", text + Bytes{0});
    // The strings for the added entry lie between the file's text and the last byte.
    WriteRaw("registry", "written-add", text + B("entry\\path\\Live") + Bytes{1});
    const std::string attributes = (folder / "Game.xml").string();
    SaveUserAttributesFile(attributes.c_str(), 41);
    WriteRaw("user_attributes", "written", ReadFile(attributes));
    WriteRaw("user_attributes", "saved", Bytes{0xff, 0x29, 0x00, 0x00, 0x00});
    std::error_code ignored;
    // The form with an error code does not throw for a failed removal, so a folder that stays
    // behind does not keep the last seeds from being written.
    fs::remove_all(folder, ignored);

    // One part is just above the largest signed 32-bit number and one is negative, to try both
    // ends of what a version part can hold.
    WriteRaw("version", "versions", B("1.2.3.4\n10.0.2147483648.-1"));
    WriteRaw("version", "short", B("7b.x..9"));
    Write("updater_request", "fields", 0, B("req-1\\{guid}\\AppRequest\\session\\uf\\sf Settings:Server=\"a b\""));
}

} // namespace

int main(int argc, char** argv)
{
    // A wrong number of arguments ends the run with status 2 before anything is written.
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    // The calls may run in any order, as none reads what another wrote; they only need the root to
    // be set.
    Ini();
    Text();
    Xml();
    Compression();
    Udp();
    ExternalLoggingPackets();
    Binxml();
    Others();
    Launcher();
    return 0;
}
