/*
 * Turns the nodes of a server reply into three effects: a stored session id, a callstack state and
 * calls to the server message function. The begin handler classifies an element by the hash of its
 * name, the text handler acts on that class, and the end handler clears it, so they share one
 * zelKivraReplyState. zelKivraReplyInit must fill that state before the parser delivers a node,
 * because the begin handler compares against the hashes kept there.
 */
#include "uploader/kivra/kivra_reply.h"

#include <cstring>

namespace
{

void PassOver(void*, const zelBinxmlNode*) {}

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

} // namespace

void zelKivraReplyInit(zelKivraReplyState* state, uint32_t sessionId, zelKivraServerMessageFn serverMessage)
{
    state->hashSessionId = zelBinxmlHashName("sessionid");
    state->hashCoreStatus = zelBinxmlHashName("corestatus");
    state->hashStatus = zelBinxmlHashName("status");
    state->hashMessage = zelBinxmlHashName("message");
    state->elementKind = ZEL_KIVRA_REPLY_OTHER;
    state->callstackState = 0;
    state->fresh = false;
    state->sessionId.store(sessionId);
    state->serverMessage = serverMessage;
}

void zelKivraReplyFillCallbacks(zelBinxmlSaxCallbacks* callbacks)
{
    *callbacks = zelBinxmlSaxCallbacks{};
    callbacks->defaultNode = &PassOver;
    callbacks->beginElement = &zelKivraReplyOnBeginElement;
    callbacks->endElement = &zelKivraReplyOnEndElement;
    callbacks->text = &zelKivraReplyOnText;
}

void zelKivraReplyOnBeginElement(void* user, const zelBinxmlNode* node)
{
    auto* state = static_cast<zelKivraReplyState*>(user);
    const uint32_t hash = zelBinxmlNodeGetHash(node);
    if (hash == state->hashSessionId)
        state->elementKind = ZEL_KIVRA_REPLY_SESSIONID;
    else if (hash == state->hashCoreStatus)
        state->elementKind = ZEL_KIVRA_REPLY_CORESTATUS;
    else if (hash == state->hashStatus)
        state->elementKind = ZEL_KIVRA_REPLY_STATUS;
    else if (hash == state->hashMessage)
        state->elementKind = ZEL_KIVRA_REPLY_MESSAGE;
    else
        state->elementKind = ZEL_KIVRA_REPLY_OTHER;
}

void zelKivraReplyOnEndElement(void* user, const zelBinxmlNode*)
{
    // No stack of open elements is kept: once a child closes, later text of its parent counts as
    // OTHER and is ignored.
    static_cast<zelKivraReplyState*>(user)->elementKind = ZEL_KIVRA_REPLY_OTHER;
}

void zelKivraReplyOnText(void* user, const zelBinxmlNode* node)
{
    auto* state = static_cast<zelKivraReplyState*>(user);
    switch (state->elementKind)
    {
    case ZEL_KIVRA_REPLY_SESSIONID:
        // A session id sent as a string or as another number type leaves the stored one as it was.
        if (node->type == ZEL_BINXML_TYPE_2 && zelBinxmlNodeGetValueCount(node) > 0)
            state->sessionId.store(zelBinxmlNodeGetValue(node, 0));
        break;
    case ZEL_KIVRA_REPLY_STATUS:
    {
        const char* text = zelBinxmlNodeGetString(node);
        if (text == nullptr)
            break;
        state->fresh = true;
        // Only the start is compared, so "Queued for symbols" gives 1. Text that starts with
        // neither word gives 0 and is reported at once.
        if (StartsWith(text, "Complete"))
            state->callstackState = 2;
        else if (StartsWith(text, "Queued"))
            state->callstackState = 1;
        else
        {
            state->callstackState = 0;
            if (state->serverMessage != nullptr)
                state->serverMessage(0, state->fresh, nullptr);
        }
        break;
    }
    case ZEL_KIVRA_REPLY_MESSAGE:
    {
        const char* text = zelBinxmlNodeGetString(node);
        if (text == nullptr || state->serverMessage == nullptr)
            break;
        state->serverMessage(state->callstackState, state->fresh, text);
        // Cleared only after a text was delivered, so the first message after "Failed" still
        // arrives with fresh set.
        state->fresh = false;
        break;
    }
    default:
        break;
    }
}
