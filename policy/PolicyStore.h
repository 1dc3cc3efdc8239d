#pragma once
#include <cstdint>

#include <Poco/Mutex.h>

// The version of the applied policy; -1 until the first policy has been processed.
class CPolicyStore
{
public:
    static CPolicyStore* GetInstance();

    std::int32_t GetVersion();
    void SetVersion(std::int32_t version);

private:
    CPolicyStore() = default;
    Poco::Mutex m_mutex;
    std::int32_t m_nVersion = -1;
};
