#pragma once
#include <cstdint>
#include <optional>

#include <Poco/Mutex.h>

// The version of the applied policy. Every 32-bit value is a real version; before the first
// policy has been processed there is none.
class CPolicyStore
{
public:
    static CPolicyStore* GetInstance();

    // The applied version; empty while no policy has been processed.
    std::optional<std::int32_t> GetVersion();
    void SetVersion(std::int32_t version);

private:
    CPolicyStore() = default;
    Poco::Mutex m_mtxVersion;
    std::optional<std::int32_t> m_nVersion;
};
