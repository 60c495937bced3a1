#pragma once

// The crash-report library's process-wide crash handling on this system: handlers for the fatal signals
// on an alternate signal stack of the creating thread, in place of an unhandled-exception filter.

struct zelCrashReport;

// Handles SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT from now on; gives the calling thread an alternate
// signal stack so that a stack overflow can still be handled.
void zelCrashReportInstallFilter(zelCrashReport* report);
// Puts back the handlers that were there before.
void zelCrashReportRemoveFilter(zelCrashReport* report);
