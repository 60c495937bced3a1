// The Kivra client: queues crash-service messages in a ring buffer inside one caller-provided memory block
// and runs a socket thread that connects, drains the ring, sends large messages (files) directly while
// the poster waits, and reads the server's replies.
#pragma once

#include "uploader/kivra/kivra_message.h"
#include "uploader/kivra/kivra_reply.h"
#include "uploader/net/zel_socket.h"

#include <cstddef>
#include <cstdint>

struct zelKivra;

// Error codes of the client's operations.
enum
{
    ZEL_KIVRA_OK = 0,
    ZEL_KIVRA_INVALID_PARAMETER = 1,
    ZEL_KIVRA_NOT_ENOUGH_BUFFER_SPACE = 2,
    ZEL_KIVRA_NOT_CONNECTED = 3,
    ZEL_KIVRA_FILE_ERROR = 4,
    ZEL_KIVRA_FILE_TOO_LARGE = 5,
};

#define ZEL_KIVRA_RING_SIZE 4096u
#define ZEL_KIVRA_NODE_BUFFER_SIZE 0xFFFCu
#define ZEL_KIVRA_HOST_TEXT_SIZE 256u
#define ZEL_KIVRA_TEXT_MAX 1023u

// Makes a TCP connection for the host text and leaves its socket in the slot; false when none was made.
typedef bool (*zelKivraConnectFn)(zelSocketHandle* slot, const char* host);
// 1 when connected, 0 when the connection is gone.
typedef void (*zelKivraConnectionStateFn)(int state);
// Bytes of the direct message sent so far and its total size.
typedef void (*zelKivraProgressFn)(uint32_t sent, uint32_t total);

struct zelKivraParams
{
    uint32_t sessionId; // 0 for a new session
    uint32_t productId;
    const char* productName;    // required, at most 255 characters
    const char* productVersion; // at most 32 characters
    char host[ZEL_KIVRA_HOST_TEXT_SIZE];
    int connectTimeoutSeconds; // 0: 30 s; negative: no limit
    zelKivraConnectFn connect; // required
    zelKivraConnectionStateFn connectionState;
    zelKivraProgressFn progress;
    zelKivraServerMessageFn serverMessage;
    const char* sessionName; // at most 255 characters
    bool hold;               // connect only once the first message after Init is posted
};

// The bytes the client needs with a ring of ZEL_KIVRA_RING_SIZE; a larger block gives a larger ring.
size_t zelKivraGetMemorySize();
// The block must be aligned to 8 bytes and live until zelKivraDestroy. Posts the Init message and starts
// the socket thread.
int zelKivraCreate(void* memory, size_t size, const zelKivraParams* params, zelKivra** clientOut);
void zelKivraDestroy(zelKivra* client);

// The text is formatted into at most 1023 characters.
int zelKivraSendMessage(zelKivra* client, uint32_t eventType, const char* fileName, uint32_t lineNumber,
                        const char* format, ...) __attribute__((format(printf, 5, 6)));
int zelKivraRequestCallstack(zelKivra* client);
// Sends a file directly; `name` (or the path's base name) becomes the binary file name.
int zelKivraSendFile(zelKivra* client, uint32_t eventType, const char* path, const char* name);
int zelKivraSendStream(zelKivra* client, uint32_t eventType, const void* buffer, uint32_t size,
                       const char* name);
int zelKivraSendLabel(zelKivra* client, const char* labelName, const char* labelValue);
// Polls every 10 ms until the server named the session (its id), the link is down or the time is up (0).
// A negative time has no limit.
uint32_t zelKivraWaitForSession(zelKivra* client, int milliseconds);
void zelKivraSetImportanceLevel(zelKivra* client, int level);
// Waits until the server named the session and the ring is empty, the link failed, or the time is up
// (negative: no limit). True when the ring was drained to a known session.
bool zelKivraFlush(zelKivra* client, int milliseconds);

const char* zelKivraGetErrorName(int code);

// Bytes waiting in the ring; for tests and diagnostics.
uint32_t zelKivraGetRingUsed(zelKivra* client);
bool zelKivraIsLinkDown(zelKivra* client);
