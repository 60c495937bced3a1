// The script interpreter, compiled from its amalgamated source with the configuration of DuktapeConfig.h.
// The source defines this itself; the configuration, read first here, needs it to see the build of the
// interpreter (platform headers and date functions).
#define DUK_COMPILING_DUKTAPE
#include "platform/webengine/DuktapeConfig.h"

#include "duktape.c"
