#pragma once
#include <map>
#include <string>

class CCollectTesselLog;

// The running collectors of the applied policy, by record type. Only the policy callback uses
// it, one policy at a time, so it takes no lock.
class CCollectorRegistry
{
public:
    static CCollectorRegistry* GetInstance();

    // Inserts the pair; when the name is present the existing entry stays.
    void AddCollector(std::string name, CCollectTesselLog* collector);
    bool HasCollector(const std::string& name) const;

    std::map<std::string, CCollectTesselLog*>& Collectors() { return m_mapCollectors; }

private:
    CCollectorRegistry() = default;
    std::map<std::string, CCollectTesselLog*> m_mapCollectors;
};
