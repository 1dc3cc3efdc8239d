#pragma once
#include <string>

// The text of one of the channel's small configuration files (tavrix.json), at most 1 MiB.
// False with an empty `error` when there is no file; false with the reason on one line when it
// cannot be opened or read, is not a regular file, or is larger. Never waits: a FIFO put in the
// file's place cannot hold the caller.
bool ReadConfigFileText(const std::string& path, std::string& text, std::string& error);
