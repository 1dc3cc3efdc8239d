// Stands in for the host service: loads the module from its own directory, starts it once and
// keeps the process alive until it is told to stop, then stops the module in good time.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/HostProcess.h"
#include "platform/HostFiles.h"
#include "platform/HostLock.h"

namespace {

void PrintUsage()
{
    std::printf(
        "usage: harvex-host [--help] [--service]\n"
        "\n"
        "Loads %s from the directory of this program, calls its RunService once\n"
        "and runs until it is told to stop; then it calls the module's StopService (the\n"
        "collectors end with their read positions saved, the channel is released) and exits 0.\n"
        "%s"
        "The directory is the host directory: the module keeps its log in log%sHarvex.log,\n"
        "its read positions in the registry, and loads the channel library beside it.\n"
        "\n"
        "One host runs per host directory: it holds %s there locked while it runs.\n"
        "A second start in the same directory writes the first one's pid on standard error and\n"
        "exits %d before it loads anything; a host that could not load the module exits %d.\n",
        HostModuleFileName(), HostStopUsage(), HostPathSeparator(), kHostLockFileName,
        kExitHostLocked, kExitNoModule);
}

}  // namespace

int RunHost(IHostStopRequest& stop)
{
    const std::string hostDirectory = HostProgramDirectory();
    // Before the channel or the store is touched: two hosts in one directory would deliver
    // every line twice. Held until the process ends.
    static CHostLock hostLock;
    long holderPid = 0;
    std::string lockError;
    if (!hostLock.Acquire(hostDirectory + HostPathSeparator() + kHostLockFileName, holderPid, lockError))
    {
        if (!lockError.empty())
            std::fprintf(stderr, "harvex-host: not started in %s: %s\n", hostDirectory.c_str(), lockError.c_str());
        else if (holderPid > 0)
            std::fprintf(stderr, "harvex-host: not started: another host (pid %ld) runs in %s\n", holderPid,
                         hostDirectory.c_str());
        else
            std::fprintf(stderr, "harvex-host: not started: another host runs in %s\n", hostDirectory.c_str());
        return kExitHostLocked;
    }

    const std::string modulePath = hostDirectory + HostPathSeparator() + HostModuleFileName();
    std::string loadError;
    void* module = LoadHostModule(modulePath, loadError);
    if (module == nullptr)
    {
        std::fprintf(stderr, "harvex-host: cannot load %s: %s\n", modulePath.c_str(), loadError.c_str());
        return kExitNoModule;
    }
    using ServiceFunction = int (*)();
    auto runService = reinterpret_cast<ServiceFunction>(FindHostModuleExport(module, "RunService"));
    if (runService == nullptr)
    {
        std::fprintf(stderr, "harvex-host: %s has no RunService\n", modulePath.c_str());
        return kExitNoModule;
    }
    // A module without it stops at the end of the process, where the system lets it.
    auto stopService = reinterpret_cast<ServiceFunction>(FindHostModuleExport(module, "StopService"));
    runService();
    stop.Running();

    stop.WaitForStop();
    stop.Stopping();
    if (stopService != nullptr)
        stopService();
    // The module stays loaded until the process ends, as a service's modules do: its
    // never-destroyed singletons are still there to be found by whoever looks.
    std::fflush(stdout);
    std::fflush(stderr);
    return kExitStopped;
}

int main(int argc, char** argv)
{
    bool asService = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            PrintUsage();
            return 0;
        }
        if (std::strcmp(argv[i], "--service") == 0)
        {
            asService = true;
            continue;
        }
        std::fprintf(stderr, "harvex-host: unknown argument: %s (see --help)\n", argv[i]);
        return kExitUsage;
    }
    return asService ? RunServiceHost() : RunConsoleHost();
}
