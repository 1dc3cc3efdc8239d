#pragma once
#include <string>
#include <vector>

// The names the host directory holds of its own, directly below it: what a build's bin/
// directory and the install lay out (the host, the module, the channel library, the tools and
// the service unit's "lib" folder), and what a running host makes there (its lock file, the
// registry store with its journal files, the diagnostic log folder, the folder of what holds the
// tasks back, the channel's home). A
// task's data directory is emptied by its collector, so it must never be or lie in one of them.
const std::vector<std::string>& HostOwnedNames();

// The file in the host directory that a running host holds locked, so that one host runs per
// host directory.
extern const char* const kHostLockFileName;
