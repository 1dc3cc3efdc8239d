/*
 * Runs the host on POSIX as a foreground process that a signal ends. RunConsoleHost builds the
 * stop request, whose constructor blocks the signals, and hands it to RunHost, which waits in
 * WaitForStop. The other functions locate the program and load the module through dlopen and
 * dlsym.
 */
#include "platform/HostProcess.h"

#include <csignal>
#include <cstdio>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// Stops on SIGINT or SIGTERM, taken by sigwait on the host's main thread.
class CSignalStopRequest : public IHostStopRequest
{
public:
    // Blocked before any thread exists, so every thread of the module inherits the mask and the
    // signals reach the sigwait below.
    CSignalStopRequest()
    {
        sigemptyset(&m_setSignals);
        sigaddset(&m_setSignals, SIGINT);
        sigaddset(&m_setSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_setSignals, nullptr);
    }

    void Running() override {}
    void WaitForStop() override
    {
        int signal = 0;
        // sigwait returns an error number instead of setting errno, so a nonzero result means no
        // signal was taken and the wait starts again.
        while (sigwait(&m_setSignals, &signal) != 0)
        {
        }
    }
    void Stopping() override {}

private:
    sigset_t m_setSignals;
};

}  // namespace

std::string HostProgramDirectory()
{
    std::string buffer(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return ".";
    // readlink writes no terminator; its return value alone gives the length.
    buffer.resize(static_cast<std::size_t>(length));
    const std::size_t slash = buffer.rfind('/');
    return slash == std::string::npos ? "." : buffer.substr(0, slash);
}

const char* HostPathSeparator()
{
    return "/";
}

const char* HostModuleFileName()
{
    return "libHarvexDLL.so";
}

void* LoadHostModule(const std::string& path, std::string& error)
{
    // RTLD_NOW makes an unresolved function fail here, with a reason, rather than at its first
    // call.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        const char* reason = ::dlerror();
        error = reason != nullptr ? reason : "unknown error";
    }
    return module;
}

void* FindHostModuleExport(void* module, const char* name)
{
    return ::dlsym(module, name);
}

int RunConsoleHost()
{
    // Must come before RunHost: threads started earlier would not inherit the blocked signals.
    CSignalStopRequest stop;
    return RunHost(stop);
}

int RunServiceHost()
{
    std::fprintf(stderr, "harvex-host: --service is for the Windows service manager; here the host runs in the "
                         "foreground under the system's own service manager\n");
    return kExitUsage;
}

const char* HostStopUsage()
{
    return "SIGINT or SIGTERM stops it. --service is for Windows only.\n";
}
