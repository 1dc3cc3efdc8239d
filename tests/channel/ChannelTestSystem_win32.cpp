#include "tests/channel/ChannelTestSystem.h"

#include <cstdlib>

namespace tavrixtest {

// The C library's copy of the environment, which getenv reads.
void SetTestVariable(const std::string& name, const std::string& value)
{
    ::_putenv_s(name.c_str(), value.c_str());
}

void UnsetTestVariable(const std::string& name)
{
    ::_putenv_s(name.c_str(), "");
}

}  // namespace tavrixtest
