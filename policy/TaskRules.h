#pragma once
#include <string>

#include "policy/LogTaskConfig.h"

// Checks an enabled task before a collector may run it. The data directory is deleted from
// and the log directory read from, so paths that leave the host directory, or that make the
// two overlap, are refused; so are names that are not one plain name, a "Matchrule" with a
// path separator, a "Mobilesize" below 1 and an "Index" of more than 1000 entries. `Enable` is not looked at.
// Returns an empty text when the task may run, and then gives `FilePath` its final separator
// when it lacks one ("\" when it holds a backslash, else "/"); otherwise returns the reason it
// is refused, naming the key, and leaves the task unchanged.
std::string CheckTaskConfig(LogTaskConfig& task);
