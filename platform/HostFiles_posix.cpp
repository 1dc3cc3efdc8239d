#include "platform/HostFiles.h"

const char* const kHostLockFileName = "harvex-host.lock";

const std::vector<std::string>& HostOwnedNames()
{
    static const std::vector<std::string>* names = new std::vector<std::string>{
        // Shipped: the files of bin/ and of the installed host directory.
        "harvex-host",
        "libHarvexDLL.so",
        "libtavrix.so",
        "harvex-reg",
        "harvex-log",
        "harvex-status",
        "harvex-policy",
        "harvex-sim",
        "lib",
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
