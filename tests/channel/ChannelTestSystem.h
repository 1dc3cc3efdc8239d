#pragma once
// What the channel's tests need of the system beyond the test support, one small file per
// system.
#include <string>

namespace tavrixtest {

// Sets or removes a variable of this process's environment (seen by the channel, which reads it
// when it opens a file, and by the child processes started later).
void SetTestVariable(const std::string& name, const std::string& value);
void UnsetTestVariable(const std::string& name);

}  // namespace tavrixtest
