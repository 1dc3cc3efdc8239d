#include "platform/HostFiles.h"

const char* const kHostLockFileName = "harvex-host.lock";

const std::vector<std::string>& HostOwnedNames()
{
    static const std::vector<std::string>* names = new std::vector<std::string>{
        // Shipped: the files of bin/ and of the installed host directory.
        "harvex-host.exe",
        "HarvexDLL.dll",
        "tavrix.dll",
        "harvex-reg.exe",
        "harvex-log.exe",
        "harvex-status.exe",
        "harvex-policy.exe",
        "harvex-sim.exe",
        // The installer's.
        "uninstall.exe",
        // Made by the running host.
        kHostLockFileName,
        "registry.db",
        "registry.db-wal",
        "registry.db-shm",
        "registry.db-journal",
        "log",
        "metrics",
        "state",
        "tavrix",
    };
    return *names;
}
