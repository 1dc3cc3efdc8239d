#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/RegistryKey.h"

// What a RegistryKey object needs of the store behind it. Keys are named by their stored path
// (see RegistryKeyName.h); `context` names the key or value for error messages. Failures raise
// Poco::Exception as RegistryKey documents; a missing store or key reads as empty.

// A value as the backend found it; Other is a type that RegistryKey does not read.
struct RegistryFoundValue
{
    enum class Kind { String, DWord, Other };
    Kind kind = Kind::Other;
    std::string text;  // String values
    int number = 0;    // DWord values
};

// One save into one key: every value of `written` and the removal of every value named in
// `removed`, all or nothing.
struct RegistryWrite
{
    const std::string& path;
    const std::vector<RegistryKey::Value>& written;
    const std::vector<std::string>& removed;
    const std::string& context;
    // True: the store, the key and the keys above it are made when missing. False: only what
    // is there is changed, and a missing store or key is left missing.
    bool makesKey;
    // Out: how many of `removed` were in the key.
    std::size_t removedCount = 0;
};

class IRegistryBackend
{
public:
    virtual ~IRegistryBackend() = default;

    // Where the store lives, for tools and tests; empty when it cannot be had.
    virtual std::string Path() = 0;
    // Points later accesses at another store; empty restores the default.
    virtual void SetPath(const std::string& path) = 0;

    virtual bool KeyExists(const std::string& path, const std::string& context) = 0;
    // The value, or nothing when the key or the value is missing.
    virtual std::optional<RegistryFoundValue> FindValue(const std::string& path, const std::string& name,
                                                        const std::string& context) = 0;
    // The values of the types RegistryKey reads, ordered by name (ASCII case folded).
    virtual std::vector<RegistryKey::Value> ListValues(const std::string& path, const std::string& context) = 0;
    // Has reached the store when it returns.
    virtual void Write(RegistryWrite& write) = 0;
};

// The process's backend, chosen per system; never destroyed.
IRegistryBackend& RegistryBackend();
