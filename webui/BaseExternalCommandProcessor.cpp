/*
 * Registers methods under names and calls them by name. Each registered invoker is linked twice:
 * into a hash bucket, which FindMethod searches, and into a list in registration order, which
 * GetMethodNames and the destructor walk. AddMethod makes both links and takes ownership, so the
 * destructor deletes each invoker once by following the list alone.
 */
#include "webui/BaseExternalCommandProcessor.h"

#include "foundation/Log.h"
#include "foundation/StringHash.h"

namespace TarnUtil
{

uint64_t StringToUInt64(const char* text)
{
    if (text == nullptr)
    {
        return 0;
    }
    while (IsSpace(*text))
    {
        ++text;
    }
    bool negative = false;
    if (*text == '-')
    {
        // The digit must follow the sign directly: "-5" is accepted, while "- 5" gives 0.
        if (!IsDigit(text[1]))
        {
            return 0;
        }
        negative = true;
        ++text;
    }
    else if (*text == '+')
    {
        ++text;
    }
    uint64_t value = 0;
    while (IsDigit(*text))
    {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        ++text;
    }
    // Unsigned subtraction wraps, so "-1" becomes 2^64 - 1, which is 18446744073709551615.
    return negative ? 0 - value : value;
}

} // namespace TarnUtil

BaseExternalCommandProcessor::BaseMethodInvoker::BaseMethodInvoker(const char* methodName)
    : m_name(methodName), m_hash(TarnUtil::HashStringNoCase(methodName))
{
}

BaseExternalCommandProcessor::BaseExternalCommandProcessor(const char* objectName) : m_objectName(objectName)
{
}

BaseExternalCommandProcessor::~BaseExternalCommandProcessor()
{
    BaseMethodInvoker* invoker = m_firstMethod;
    while (invoker)
    {
        // The link is read before the delete, since it lives inside the invoker.
        BaseMethodInvoker* next = invoker->m_next;
        delete invoker;
        invoker = next;
    }
}

void BaseExternalCommandProcessor::LogRegistration(const char* methodName) const
{
    TarnUtil::LogInfo(kLogChannel, "Registering command - objectName=%s, method=%s.", m_objectName.GetData(),
                      methodName ? methodName : "");
}

bool BaseExternalCommandProcessor::AddMethod(BaseMethodInvoker* invoker)
{
    if (invoker == nullptr)
    {
        return false;
    }
    // Duplicates are looked for before any linking, so a refused invoker can be deleted without
    // leaving a pointer to it in a bucket or the list.
    if (FindMethod(invoker->GetName()))
    {
        delete invoker;
        return false;
    }
    // The mask works as a remainder only while the bucket count is a power of two: with 4 buckets,
    // a hash of 7 goes to bucket 3. Because head is a reference, assigning it below changes the
    // bucket itself, and the newest invoker comes first in its chain.
    BaseMethodInvoker*& head = m_buckets[static_cast<uint32_t>(invoker->m_hash) & (kMethodBuckets - 1)];
    invoker->m_chainNext = head;
    head = invoker;
    invoker->m_previous = m_lastMethod;
    invoker->m_next = nullptr;
    (m_lastMethod ? m_lastMethod->m_next : m_firstMethod) = invoker;
    m_lastMethod = invoker;
    return true;
}

BaseExternalCommandProcessor::BaseMethodInvoker*
BaseExternalCommandProcessor::FindMethod(const char* methodName) const
{
    const char* name = methodName ? methodName : "";
    const int32_t hash = TarnUtil::HashStringNoCase(name);
    for (BaseMethodInvoker* invoker = m_buckets[static_cast<uint32_t>(hash) & (kMethodBuckets - 1)]; invoker;
         invoker = invoker->m_chainNext)
    {
        // The stored hash spares a string comparison when it differs; the name still decides,
        // since different names can share a hash.
        if (invoker->m_hash == hash && TarnUtil::CompareNoCase(invoker->GetName(), name) == 0)
        {
            return invoker;
        }
    }
    return nullptr;
}

bool BaseExternalCommandProcessor::InvokeMethod(ExternalCommandInterface* source, const char* methodName,
                                                const ScriptArgumentList& args)
{
    BaseMethodInvoker* invoker = FindMethod(methodName);
    if (invoker == nullptr)
    {
        return false;
    }
    // Set before the call so that the method can read its view through GetCurrentSource.
    m_currentSource = source;
    invoker->Invoke(args);
    return true;
}

void BaseExternalCommandProcessor::GetMethodNames(ScriptArgumentList& out) const
{
    for (const BaseMethodInvoker* invoker = m_firstMethod; invoker; invoker = invoker->m_next)
    {
        out.Add(TarnUtil::StringFixed<32>(invoker->GetName()));
    }
}
