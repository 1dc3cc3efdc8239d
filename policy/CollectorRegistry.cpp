/*
 * Keeps collectors by name in one registry, made on first use and never deleted; the map holds
 * plain pointers and frees no collector itself.
 */
#include "policy/CollectorRegistry.h"

CCollectorRegistry* CCollectorRegistry::GetInstance()
{
    static CCollectorRegistry* instance = nullptr;
    if (instance == nullptr)
        instance = new CCollectorRegistry();
    return instance;
}

void CCollectorRegistry::AddCollector(std::string name, CCollectTesselLog* collector)
{
    m_mapCollectors.emplace(std::move(name), collector);
}

bool CCollectorRegistry::HasCollector(const std::string& name) const
{
    return m_mapCollectors.count(name) != 0;
}
