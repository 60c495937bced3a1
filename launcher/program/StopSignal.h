#pragma once

// The user's request to stop the process (SIGINT, SIGTERM). The signal handler only raises a flag; the
// main loop turns it into a shutdown request.
namespace StopSignal
{
// Installs the handler for SIGINT and SIGTERM. Slow system calls are not restarted, so a sleeping main
// loop wakes at once.
bool Install();
// True once per stop request received since the last call.
bool Consume();
// Raises the flag as the handler does.
void Raise();
} // namespace StopSignal
