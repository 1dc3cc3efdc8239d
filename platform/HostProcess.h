#pragma once
#include <string>

// The host's own view of the system, one body per system (HostMain_<system>.cpp); host/main.cpp
// holds what every system shares.

// How the host learns that it is asked to stop, and whom it tells how far it has come.
class IHostStopRequest
{
public:
    virtual ~IHostStopRequest() = default;
    // The module runs: RunService has returned.
    virtual void Running() = 0;
    // Blocks until someone asks the host to stop.
    virtual void WaitForStop() = 0;
    // The host is stopping the module.
    virtual void Stopping() = 0;
};

// The host's common run: takes the host lock, loads the module, starts it, waits for `stop`,
// stops the module. Returns the process's exit code.
int RunHost(IHostStopRequest& stop);

// Exit codes of the host.
constexpr int kExitStopped = 0;
constexpr int kExitNoModule = 1;
constexpr int kExitUsage = 2;
constexpr int kExitHostLocked = 3;

// Directory of this program, UTF-8, without a trailing separator; "." when it cannot be had.
std::string HostProgramDirectory();
// The directory separator of host paths.
const char* HostPathSeparator();
// File name of the module on this system.
const char* HostModuleFileName();

// Loads the module from its full path; null on failure, with the reason in `error`.
void* LoadHostModule(const std::string& path, std::string& error);
// Address of a name the module exports, or null.
void* FindHostModuleExport(void* module, const char* name);

// Runs the host in the foreground until the operator stops it; returns the exit code.
int RunConsoleHost();
// Runs the host under the system's service manager until it stops the service; returns the
// exit code (kExitUsage where the host is not started by a service manager).
int RunServiceHost();

// The lines of the usage text that differ between systems: how the host is stopped, and how it
// is registered as a service.
const char* HostStopUsage();
