// crash_probe: a small program for the crash end-to-end tests. It sets up the crash-report library as the
// launcher does (without an uploader) and then crashes in the way its argument names, on the main thread
// or on threads started by the foundation library.
//
//   crash_probe segv | segv-thread | overflow-thread | fpe | full | race
//
// The full-memory dump goes to the folder named by CRASH_PROBE_FIXED_ROOT.

#include "crashreport/CrashFaultTestSupport.h"
#include "crashreport/CrashReport.h"
#include "foundation/Thread.h"

#include <atomic>
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using CrashFaults::RecurseUntilTheStackOverflows;
using CrashFaults::WriteThroughNull;

volatile double g_zero = 0.0;

__attribute__((noinline)) double DivideByZeroInProbe()
{
    feenableexcept(FE_DIVBYZERO);
    return 1.0 / g_zero;
}

namespace
{

class ProbeThread : public TarnUtil::Thread
{
public:
    ProbeThread(void (*body)(), std::atomic<int>* gate)
        : TarnUtil::Thread(0, TarnUtil::ThreadPriorityNormal, "CrashProbe"), m_body(body), m_gate(gate)
    {
    }

protected:
    void Run() override
    {
        if (m_gate != nullptr)
        {
            // Both racing threads fault at the same moment.
            m_gate->fetch_sub(1);
            while (m_gate->load() > 0)
            {
            }
        }
        m_body();
    }

private:
    void (*m_body)();
    std::atomic<int>* m_gate;
};

void RunOnThreads(void (*body)(), int count)
{
    static std::atomic<int> gate;
    gate.store(count);
    std::vector<ProbeThread*> threads;
    for (int i = 0; i < count; ++i)
    {
        threads.push_back(new ProbeThread(body, count > 1 ? &gate : nullptr));
    }
    for (ProbeThread* thread : threads)
    {
        thread->Start();
    }
    for (ProbeThread* thread : threads)
    {
        thread->Wait(-1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: crash_probe segv|segv-thread|overflow-thread|fpe|full|race\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (const char* fixed = std::getenv("CRASH_PROBE_FIXED_ROOT"))
    {
        zelCrashReportSetFixedRootForTesting(fixed);
    }
    zelCrashReportParams params;
    params.argv = argv;
    params.argc = 1;
    params.applicationName = "CrashProbe";
    params.productVersion = "1.0";
    params.connectType = kZelConnectNone;
    params.reserveMegabytes = 1;
    params.fullMemoryDump = mode == "full" ? 1 : 0;
    static std::vector<std::max_align_t> memory(zelCrashReportGetObjectSize() / sizeof(std::max_align_t) + 1);
    if (zelCrashReportCreate(memory.data(), &params) != kZelCrashReportOk)
    {
        return 3;
    }
    if (mode == "segv" || mode == "full")
    {
        WriteThroughNull();
    }
    else if (mode == "segv-thread")
    {
        RunOnThreads(WriteThroughNull, 1);
    }
    else if (mode == "overflow-thread")
    {
        RunOnThreads([] { RecurseUntilTheStackOverflows(0); }, 1);
    }
    else if (mode == "fpe")
    {
        std::printf("%f\n", DivideByZeroInProbe());
    }
    else if (mode == "race")
    {
        RunOnThreads(WriteThroughNull, 2);
    }
    return 4; // not crashed
}
