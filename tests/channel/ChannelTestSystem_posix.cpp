#include "tests/channel/ChannelTestSystem.h"

#include <cstdlib>

namespace tavrixtest {

void SetTestVariable(const std::string& name, const std::string& value)
{
    ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetTestVariable(const std::string& name)
{
    ::unsetenv(name.c_str());
}

}  // namespace tavrixtest
