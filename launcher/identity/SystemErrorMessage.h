#pragma once

#include "foundation/String.h"

namespace QlUtils
{
namespace System
{

// "[%u] - %s" of the calling thread's last system error (errno) and the system's text for it, in out
// (replacing it); the text part is empty, and an ERROR is logged, when the system has none. errno is kept.
// Returns out's characters, so it can be passed straight to a log line.
const char* GetLastSystemErrorMessage(TarnUtil::IString<char>& out);

} // namespace System
} // namespace QlUtils
