/*
 * Answers whether a write would change anything, from two tables with different lifetimes: known
 * keys outlast a change of data version, known values do not. The ids passed to the lookups have
 * to come from ValueId and KeyId, which fold case, and CheckDataVersion has to run before the
 * values are asked for.
 */
#include "platform/RegistryWriteCache.h"

#include <utility>

#include <Poco/String.h>

namespace {

constexpr std::size_t kMaxKnownKeys = 4096;
constexpr std::size_t kMaxKnownValues = 16384;

}  // namespace

std::string CRegistryWriteCache::ValueId(const std::string& path, const std::string& name)
{
    std::string id = Poco::toLower(path);
    // The NUL keeps path and name apart: without it path "ab" with name "c" and path "a" with name
    // "bc" would share the id "abc".
    id += '\0';
    id += Poco::toLower(name);
    return id;
}

std::string CRegistryWriteCache::KeyId(const std::string& path)
{
    return Poco::toLower(path);
}

bool CRegistryWriteCache::KnowsKey(const std::string& keyId) const
{
    return m_setKeys.count(keyId) != 0;
}

void CRegistryWriteCache::NoteKey(std::string keyId)
{
    // Forgetting keys costs only repeated checks, so a full set is simply emptied.
    if (m_setKeys.size() >= kMaxKnownKeys)
        m_setKeys.clear();
    m_setKeys.insert(std::move(keyId));
}

void CRegistryWriteCache::CheckDataVersion(std::int64_t dataVersion)
{
    if (dataVersion != m_nDataVersion || m_mapValues.size() >= kMaxKnownValues)
    {
        m_mapValues.clear();
        m_nDataVersion = dataVersion;
    }
}

bool CRegistryWriteCache::Holds(const std::string& valueId, const KnownValue& value) const
{
    const auto known = m_mapValues.find(valueId);
    return known != m_mapValues.end() && known->second.present == value.present &&
           known->second.type == value.type && known->second.isText == value.isText &&
           known->second.text == value.text && known->second.number == value.number;
}

bool CRegistryWriteCache::KnowsAbsent(const std::string& valueId) const
{
    const auto known = m_mapValues.find(valueId);
    return known != m_mapValues.end() && !known->second.present;
}

void CRegistryWriteCache::Note(std::string valueId, KnownValue value)
{
    m_mapValues[std::move(valueId)] = std::move(value);
}

void CRegistryWriteCache::ForgetValues()
{
    m_mapValues.clear();
    m_nDataVersion = -1;
}
