// The client's reading of the server's replies: BXL2 documents from which it takes the session id and the
// callstack status. Give zelKivraReplyFillCallbacks' record to a zelBinxmlSax with the reply state as its
// user data.
#pragma once

#include "uploader/binxml/binxml_sax.h"

#include <atomic>
#include <cstdint>

// Called with the callstack state (0 none or failed, 1 queued, 2 complete), whether a status arrived since
// the last message, and the server's text (null when there is none). Returns whether the callstack should be
// requested again.
typedef bool (*zelKivraServerMessageFn)(int callstackState, bool fresh, const char* text);

enum zelKivraReplyElement
{
    ZEL_KIVRA_REPLY_OTHER = 0,
    ZEL_KIVRA_REPLY_SESSIONID = 1,
    ZEL_KIVRA_REPLY_CORESTATUS = 2,
    ZEL_KIVRA_REPLY_STATUS = 3,
    ZEL_KIVRA_REPLY_MESSAGE = 4,
};

struct zelKivraReplyState
{
    uint32_t hashSessionId;
    uint32_t hashCoreStatus;
    uint32_t hashStatus;
    uint32_t hashMessage;
    int elementKind;
    int callstackState;
    bool fresh;
    // Written by the socket thread, read by threads waiting for the session.
    std::atomic<uint32_t> sessionId;
    zelKivraServerMessageFn serverMessage; // optional
};

void zelKivraReplyInit(zelKivraReplyState* state, uint32_t sessionId, zelKivraServerMessageFn serverMessage);
// Element begin, element end and text; every other node is passed over without a message.
void zelKivraReplyFillCallbacks(zelBinxmlSaxCallbacks* callbacks);

void zelKivraReplyOnBeginElement(void* state, const zelBinxmlNode* node);
void zelKivraReplyOnEndElement(void* state, const zelBinxmlNode* node);
void zelKivraReplyOnText(void* state, const zelBinxmlNode* node);
