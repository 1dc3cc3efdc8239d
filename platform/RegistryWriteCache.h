#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

// What one connection to the registry store knows it wrote, so that a save can leave alone
// what already holds what it would write (a cursor save changes one value of six).
//
// Keys seen to exist stay known: keys are never removed, so a write to one of them needs no
// check of the keys above it. Values stay known while no other connection has changed the
// store, which the caller tells by the store's data version. Names are folded as the store
// compares them (ASCII letters only).
class CRegistryWriteCache
{
public:
    // A value as last written, or as removed when `present` is false.
    struct KnownValue
    {
        bool present = false;
        int type = 0;
        bool isText = false;
        std::string text;
        std::int64_t number = 0;
    };

    // The name by which the cache knows a key's value.
    static std::string ValueId(const std::string& path, const std::string& name);
    // The name by which the cache knows a key.
    static std::string KeyId(const std::string& path);

    bool KnowsKey(const std::string& keyId) const;
    void NoteKey(std::string keyId);

    // Drops what is known of values unless the store is still at `dataVersion`, and starts
    // over when too much is known.
    void CheckDataVersion(std::int64_t dataVersion);
    // True when the value is known to be `value` (present or removed).
    bool Holds(const std::string& valueId, const KnownValue& value) const;
    // True when the value is known to be absent.
    bool KnowsAbsent(const std::string& valueId) const;
    void Note(std::string valueId, KnownValue value);
    // After a failed transaction: nothing of it is in the store.
    void ForgetValues();

private:
    std::unordered_set<std::string> m_setKeys;
    std::unordered_map<std::string, KnownValue> m_mapValues;
    std::int64_t m_nDataVersion = -1;
};
