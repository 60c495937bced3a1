/*
 * Writes a message's fields as elements of one binary XML document, decides which event types
 * count as important, and fills in the first message of a session. The small helpers return true
 * on failure, like the writer, so calls can be chained with || and stop at the first one that
 * fails; the serialising function turns this round for its callers. The encoder must be
 * initialised first, since it supplies the element hashes. Data bytes are not handled here: the
 * encoder only points to their source while the writer's sink fetches them.
 */
#include "uploader/kivra/kivra_message.h"

#include <cstring>
#include <unistd.h>

namespace
{

uint32_t Length(const char* text)
{
    return static_cast<uint32_t>(std::strlen(text));
}

// One element holding one unsigned 32-bit value. Returns true on failure, as the writer does.
bool Number(zelBinxmlWriter* writer, uint32_t hash, uint32_t value)
{
    return zelBinxmlWriterBeginElement(writer, hash) || zelBinxmlWriterTextType2(writer, &value, 1) ||
           zelBinxmlWriterEndElement(writer);
}

// A null text means the field is not set: false here stands for "no failure", and the element is
// left out altogether. An empty text, by contrast, still gets its element.
bool Text(zelBinxmlWriter* writer, uint32_t hash, const char* text)
{
    if (text == nullptr)
        return false;
    return zelBinxmlWriterBeginElement(writer, hash) ||
           zelBinxmlWriterTextString(writer, text, Length(text)) || zelBinxmlWriterEndElement(writer);
}

// The value goes out as 8 raw bytes, most significant first, whatever the machine's own byte
// order. The shift runs from 56 down to 0, so 0x65A1B2C3 becomes 00 00 00 00 65 A1 B2 C3.
bool Timestamp(zelBinxmlWriter* writer, uint32_t hash, uint64_t seconds)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(seconds >> (56 - 8 * i));
    return zelBinxmlWriterBeginElement(writer, hash) || zelBinxmlWriterTextRaw(writer, bytes, 8) ||
           zelBinxmlWriterEndElement(writer);
}

} // namespace

// Hashing the names once here saves doing it for each message. The source starts as null so that a
// sink can tell that no data is being written.
void zelKivraEncoderInit(zelKivraEncoder* encoder)
{
    zelKivraElementHashes& h = encoder->hashes;
    h.kivrastream = zelBinxmlHashName("kivrastream");
    h.filename = zelBinxmlHashName("filename");
    h.message = zelBinxmlHashName("message");
    h.data = zelBinxmlHashName("data");
    h.hostname = zelBinxmlHashName("hostname");
    h.productname = zelBinxmlHashName("productname");
    h.productversion = zelBinxmlHashName("productversion");
    h.binaryfilename = zelBinxmlHashName("binaryfilename");
    h.labelname = zelBinxmlHashName("labelname");
    h.labelvalue = zelBinxmlHashName("labelvalue");
    h.linenumber = zelBinxmlHashName("linenumber");
    h.productid = zelBinxmlHashName("productid");
    h.sessionid = zelBinxmlHashName("sessionid");
    h.timestamp = zelBinxmlHashName("timestamp");
    h.eventtype = zelBinxmlHashName("eventtype");
    h.counter = zelBinxmlHashName("counter");
    h.sessionname = zelBinxmlHashName("sessionname");
    encoder->dataSource = nullptr;
}

bool zelKivraSerializeMessage(zelBinxmlWriter* writer, const zelKivraMessage* m, zelKivraEncoder* encoder)
{
    if (writer == nullptr || m == nullptr || encoder == nullptr)
        return false;
    if (m->labelName != nullptr && m->labelValue == nullptr)
        return false;
    const bool hasData = m->data.size != nullptr;
    uint64_t dataSize = 0;
    if (hasData)
    {
        // The size is asked for once and announced before the bytes, so the source must then
        // deliver that many. The writer takes a 32-bit count, hence the limit.
        dataSize = m->data.size(m->data.state);
        if (dataSize > 0xFFFFFFFFull)
            return false;
    }

    const zelKivraElementHashes& h = encoder->hashes;
    zelBinxmlWriterReset(writer);
    // The numbers and the timestamp are written even when they are 0, while unset texts drop out
    // in Text. The order of the calls is the order of the elements in the document.
    bool failed =
        zelBinxmlWriterBeginDocument(writer) || zelBinxmlWriterBeginElement(writer, h.kivrastream) ||
        Number(writer, h.productid, m->productId) || Number(writer, h.sessionid, m->sessionId) ||
        Number(writer, h.counter, m->counter) || Number(writer, h.eventtype, m->eventType) ||
        Timestamp(writer, h.timestamp, m->timestamp) || Text(writer, h.productname, m->productName) ||
        Text(writer, h.productversion, m->productVersion) || Text(writer, h.sessionname, m->sessionName) ||
        Text(writer, h.hostname, m->hostName);
    if (!failed && m->labelName != nullptr)
        failed = Text(writer, h.labelname, m->labelName) || Text(writer, h.labelvalue, m->labelValue);
    // The line number depends on the file name: without one, it is not sent, even if it is set.
    if (!failed && m->fileName != nullptr)
        failed = Text(writer, h.filename, m->fileName) || Number(writer, h.linenumber, m->lineNumber);
    if (!failed)
        failed = Text(writer, h.binaryfilename, m->binaryFileName) || Text(writer, h.message, m->message);
    if (!failed && hasData)
    {
        // The sink reads the bytes from the data source as the writer asks for them.
        encoder->dataSource = &m->data;
        // The null pointer with a non-zero size makes the writer ask its sink for the bytes, which
        // the sink takes from the encoder's source.
        failed = zelBinxmlWriterBeginElement(writer, h.data) ||
                 zelBinxmlWriterTextRaw(writer, nullptr, static_cast<uint32_t>(dataSize)) ||
                 zelBinxmlWriterEndElement(writer);
        // Cleared after a failure too, because it points into the caller's message, which need not
        // outlive this call.
        encoder->dataSource = nullptr;
    }
    // The first call closes the root element. After an earlier failure both are skipped, so
    // whatever has already reached the sink remains an unfinished document.
    if (!failed)
        failed = zelBinxmlWriterEndElement(writer) || zelBinxmlWriterEndDocument(writer);
    return !failed;
}

// A higher level lets more types through. At level 1, for example, type 5 is important but type 3
// is not, as that needs level 2. Types not listed, Init among them, need level 3.
bool zelKivraIsImportantEvent(uint32_t eventType, int level)
{
    switch (eventType)
    {
    case 8:  // Crash
    case 9:  // Screen
    case 10: // Dump
    case 11: // Label
    case ZEL_KIVRA_EVENT_CALLSTACK:
        return true;
    case 3: // Warning
    case 4: // AssertWarning
        return level > 1;
    case 5: // Error
    case 6: // AssertError
    case 7: // CriticalError
        return level > 0;
    default:
        return level > 2;
    }
}

// The message keeps only pointers to the texts and to the host buffer, so these must stay valid
// until it has been serialised. Everything is reset first, so the host name stays null when there
// is no buffer or the lookup fails.
void zelKivraBuildInitMessage(zelKivraMessage* message, uint32_t productId, uint32_t sessionId,
                              const char* productName, const char* productVersion, const char* sessionName,
                              char* hostBuffer, size_t hostBufferSize)
{
    *message = zelKivraMessage{};
    message->eventType = ZEL_KIVRA_EVENT_INIT;
    message->counter = 0;
    message->productId = productId;
    message->sessionId = sessionId;
    message->productName = productName;
    message->productVersion = productVersion;
    message->sessionName = sessionName;
    if (hostBuffer == nullptr || hostBufferSize == 0)
        return;
    // Leaves one byte for the terminator: a buffer of 1025 bytes gives room for 1024, one of 16
    // gives 15, and one of 1 gives 0, in which case no lookup is made.
    size_t room = hostBufferSize - 1;
    if (room > ZEL_KIVRA_HOST_NAME_MAX)
        room = ZEL_KIVRA_HOST_NAME_MAX;
    // gethostname leaves the text unterminated when it is cut.
    std::memset(hostBuffer, 0, room + 1);
    if (room > 0 && gethostname(hostBuffer, room) == 0)
    {
        hostBuffer[room] = '\0';
        message->hostName = hostBuffer;
    }
}
