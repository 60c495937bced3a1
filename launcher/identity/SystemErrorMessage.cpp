/*
 * Turns errno into a printable line and leaves errno as it found it.
 */
#include "launcher/identity/SystemErrorMessage.h"

#include "foundation/Log.h"
#include "foundation/System.h"

#include <cerrno>

namespace QlUtils
{
namespace System
{

const char* GetLastSystemErrorMessage(TarnUtil::IString<char>& out)
{
    // Taken before the calls below, any of which may change errno; the same value is printed and
    // put back at the end.
    const int code = errno;
    TarnUtil::StringFixed<256> text;
    const bool known = TarnUtil::GetLastErrorText(text);
    if (!known)
    {
        text.Assign("");
        TarnUtil::LogError(nullptr, "GetLastSystemErrorMessage - Failed to retrieve system error.");
    }
    out.Format("[%u] - %s", static_cast<unsigned>(code), text.c_str());
    errno = code;
    return out.c_str();
}

} // namespace System
} // namespace QlUtils
