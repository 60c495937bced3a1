// Configuration of the embedded script interpreter: its stock configuration plus the execution time-out
// hook, through which the script host aborts a script that runs too long. Included by the interpreter's
// own translation unit and by every user of its API, so both agree on the configuration.
#pragma once

#include "duk_config.h"

#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) WebEngineScriptTimedOut(udata)

#ifdef __cplusplus
extern "C"
{
#endif
    // True once the running script is past its time limit; udata is the heap's user data (the script host).
    // Must keep answering true until the script has unwound completely.
    duk_bool_t WebEngineScriptTimedOut(void* udata);
#ifdef __cplusplus
}
#endif
