/*
 * Joins the logging client to BaseApi's connection by giving both bases the same log file and
 * clock argument, then setting the connection's delays.
 */
#include "netlog/externallogging/ExternalLoggingUdpApi.h"

namespace ExternalLogging
{

namespace
{

// Null and empty both select the default name.
const char* LogFileOrDefault(const char* logFile)
{
    return logFile && *logFile ? logFile : ExternalLoggingApi::kDefaultLogFile;
}

} // namespace

ExternalLoggingUdpApi::ExternalLoggingUdpApi(ExternalLoggingApiHandler* handler, bool threading,
                                             int defaultPort, const char* logFile,
                                             TarnUtil::MillisecondClock clock)
    : ClientServerCore::BaseApi(kProtocolName, threading, false, false, defaultPort,
                                LogFileOrDefault(logFile), 1, clock),
      ExternalLoggingApi(handler, LogFileOrDefault(logFile), clock ? clock : TarnUtil::GetTimeMilliseconds)
{
    UdpLibrary::UdpManager::Params& params = GetUdpManager().GetParams();
    params.keepAliveDelay = 120000;
    params.noDataTimeout = 500000;
    params.unacknowledgedTimeout = 500000;
}

ExternalLoggingUdpApi::~ExternalLoggingUdpApi()
{
    // The destructor body runs before the base destructors, so the handler is detached before
    // either base is torn down.
    SetHandler(nullptr);
}

} // namespace ExternalLogging
