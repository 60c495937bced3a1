/*
 * Keeps the one process-wide host pointer, null until Set is called.
 */
#include "webui/ScriptObjectHost.h"

namespace
{
ScriptObjectHost* g_host = nullptr;
} // namespace

ScriptObjectHost* ScriptObjectHost::Get()
{
    return g_host;
}

void ScriptObjectHost::Set(ScriptObjectHost* host)
{
    g_host = host;
}
