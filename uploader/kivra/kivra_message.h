// Kivra messages: each message the client sends is one BXL2 document with the root element "kivrastream"
// whose child elements carry the message's fields, identified by the CRC-32 of their names.
#pragma once

#include "uploader/binxml/binxml_writer.h"

#include <cstddef>
#include <cstdint>

#define ZEL_KIVRA_EVENT_INIT 0u
#define ZEL_KIVRA_EVENT_CALLSTACK 33u
// Most bytes of one text node (without its NUL) and of one data node.
#define ZEL_KIVRA_TEXT_NODE_MAX 65524u
#define ZEL_KIVRA_DATA_NODE_MAX 65528u
// The host name in the Init message is cut to this many bytes.
#define ZEL_KIVRA_HOST_NAME_MAX 1024u

// Bytes of a message's data field, read in order by the socket writer's sink.
struct zelKivraDataSource
{
    uint64_t (*size)(void* state); // total bytes; null when the message has none
    uint32_t (*read)(void* state, void* buffer,
                     uint32_t count); // bytes read, fewer only at the end or on failure
    void* state;
};

// A message; every text is optional (null when not set).
struct zelKivraMessage
{
    const char* fileName; // source file name, sent with the line number
    const char* message;
    zelKivraDataSource data;
    const char* hostName;
    const char* productName;
    const char* productVersion;
    const char* sessionName;
    const char* binaryFileName;
    const char* labelName; // a label name requires a label value
    const char* labelValue;
    uint32_t lineNumber;
    uint32_t productId;
    uint32_t sessionId;
    uint64_t timestamp; // seconds since 1970-01-01 00:00:00 UTC
    uint32_t eventType;
    uint32_t counter;
};

struct zelKivraElementHashes
{
    uint32_t kivrastream;
    uint32_t filename;
    uint32_t message;
    uint32_t data;
    uint32_t hostname;
    uint32_t productname;
    uint32_t productversion;
    uint32_t binaryfilename;
    uint32_t labelname;
    uint32_t labelvalue;
    uint32_t linenumber;
    uint32_t productid;
    uint32_t sessionid;
    uint32_t timestamp;
    uint32_t eventtype;
    uint32_t counter;
    uint32_t sessionname;
};

// What the client keeps for serialising: the element hashes and, while a message is being written, its data
// source, from which a sink that is asked for raw bytes without data (bytes null) reads them.
struct zelKivraEncoder
{
    zelKivraElementHashes hashes;
    const zelKivraDataSource* dataSource;
};

void zelKivraEncoderInit(zelKivraEncoder* encoder);

// Resets the writer and writes the message as one document. Returns true when every node was written; false
// also for a label name without a label value or data of 2^32 bytes or more, before anything is written.
bool zelKivraSerializeMessage(zelBinxmlWriter* writer, const zelKivraMessage* message,
                              zelKivraEncoder* encoder);

// Whether a message of this event type may bypass a full ring buffer at the given importance level.
bool zelKivraIsImportantEvent(uint32_t eventType, int level);

// Fills in the Init message (event type 0, counter 0) from the creation parameters, with the computer's host
// name (at most ZEL_KIVRA_HOST_NAME_MAX bytes) in `hostBuffer` when the system reports one. The caller stamps
// the time and posts it.
void zelKivraBuildInitMessage(zelKivraMessage* message, uint32_t productId, uint32_t sessionId,
                              const char* productName, const char* productVersion, const char* sessionName,
                              char* hostBuffer, size_t hostBufferSize);
