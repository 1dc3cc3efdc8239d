/*
 * Creates the shared instance on the first GetInstance call, and holds one mutex while the
 * optional version is copied out or replaced.
 */
#include "policy/PolicyStore.h"

CPolicyStore* CPolicyStore::GetInstance()
{
    static CPolicyStore* instance = nullptr;
    if (instance == nullptr)
        instance = new CPolicyStore();
    return instance;
}

std::optional<std::int32_t> CPolicyStore::GetVersion()
{
    Poco::Mutex::ScopedLock lock(m_mtxVersion);
    return m_nVersion;
}

void CPolicyStore::SetVersion(std::int32_t version)
{
    Poco::Mutex::ScopedLock lock(m_mtxVersion);
    m_nVersion = version;
}
