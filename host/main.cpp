// Stands in for the host service: loads the module from its own directory, starts it once and
// keeps the process alive until it is told to stop.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#include "platform/HostFiles.h"
#include "platform/HostLock.h"

namespace {

const char* const kModuleFile = "libHarvexDLL.so";

// Another host already runs in this host directory, or its lock cannot be had.
constexpr int kExitHostLocked = 3;

std::string OwnDirectory()
{
    std::string buffer(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0)
        return ".";
    buffer.resize(static_cast<std::size_t>(length));
    const std::size_t slash = buffer.rfind('/');
    return slash == std::string::npos ? "." : buffer.substr(0, slash);
}

void PrintUsage()
{
    std::printf(
        "usage: harvex-host [--help]\n"
        "\n"
        "Loads %s from the directory of this program, calls its RunService once\n"
        "and runs until SIGINT or SIGTERM, then exits 0 (the module stops its collectors first).\n"
        "The directory is the host directory: the module keeps its log in log/Harvex.log,\n"
        "its read positions in registry.db, and loads the channel library beside it.\n"
        "\n"
        "One host runs per host directory: it holds %s there locked while it runs.\n"
        "A second start in the same directory writes the first one's pid on standard error and\n"
        "exits %d before it loads anything; a host that could not load the module exits 1.\n",
        kModuleFile, kHostLockFileName, kExitHostLocked);
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            PrintUsage();
            return 0;
        }
        std::fprintf(stderr, "harvex-host: unknown argument: %s (see --help)\n", argv[i]);
        return 2;
    }

    // Blocked before any thread exists, so every thread of the module inherits the mask and
    // the signals reach the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::string hostDirectory = OwnDirectory();
    // Before the channel or the store is touched: two hosts in one directory would deliver
    // every line twice. Held until the process ends.
    static CHostLock hostLock;
    long holderPid = 0;
    std::string lockError;
    if (!hostLock.Acquire(hostDirectory + "/" + kHostLockFileName, holderPid, lockError))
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

    const std::string modulePath = hostDirectory + "/" + kModuleFile;
    void* module = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        std::fprintf(stderr, "harvex-host: cannot load %s: %s\n", modulePath.c_str(), ::dlerror());
        return 1;
    }
    using RunServiceFunction = int (*)();
    auto runService = reinterpret_cast<RunServiceFunction>(::dlsym(module, "RunService"));
    if (runService == nullptr)
    {
        std::fprintf(stderr, "harvex-host: %s has no RunService\n", modulePath.c_str());
        ::dlclose(module);
        return 1;
    }
    runService();

    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0)
    {
    }
    // The module stays loaded until the process ends, as a service's modules do: its exit
    // handlers then stop the collectors and release the channel, and its never-destroyed
    // singletons are still there to be found by whoever looks.
    return 0;
}
