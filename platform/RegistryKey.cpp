/*
 * Turns typed calls on one key into calls on the backend that all key objects share. An object
 * holds just its names and the read-only flag, so each read asks the store again and sees what
 * others have written since. Reads of a single value turn a missing or mistyped one into a Poco
 * exception, and every change goes through Save as one RegistryWrite.
 */
#include "platform/RegistryKey.h"

#include <optional>
#include <utility>

#include <Poco/Exception.h>

#include "platform/RegistryBackend.h"
#include "platform/RegistryKeyName.h"

RegistryKey::RegistryKey(const std::string& fullKeyName, bool readOnly)
    : m_strKeyName(fullKeyName), m_strPath(StoredKeyPath(fullKeyName)), m_bReadOnly(readOnly)
{
}

RegistryKey::~RegistryKey() = default;

// Any type counts: a name for which this is true can still make getString or getInt raise.
bool RegistryKey::exists(const std::string& valueName)
{
    return RegistryBackend().FindValue(m_strPath, valueName, DescribeValue(m_strKeyName, valueName)).has_value();
}

bool RegistryKey::exists()
{
    // A root key is answered without asking the store.
    return IsRootKey(m_strPath) || RegistryBackend().KeyExists(m_strPath, "registry key " + m_strKeyName);
}

std::string RegistryKey::getString(const std::string& valueName)
{
    const std::string context = DescribeValue(m_strKeyName, valueName);
    // One lookup serves both checks and the result, so no other writer can come between them.
    std::optional<RegistryFoundValue> value = RegistryBackend().FindValue(m_strPath, valueName, context);
    if (!value)
        throw Poco::NotFoundException("Registry " + context + " does not exist");
    if (value->kind != RegistryFoundValue::Kind::String)
        throw Poco::DataFormatException("Registry " + context + " is not a string");
    return std::move(value->text);
}

int RegistryKey::getInt(const std::string& valueName)
{
    const std::string context = DescribeValue(m_strKeyName, valueName);
    const std::optional<RegistryFoundValue> value = RegistryBackend().FindValue(m_strPath, valueName, context);
    if (!value)
        throw Poco::NotFoundException("Registry " + context + " does not exist");
    if (value->kind != RegistryFoundValue::Kind::DWord)
        throw Poco::DataFormatException("Registry " + context + " is not a 32-bit number");
    return value->number;
}

std::size_t RegistryKey::Save(const std::vector<Value>& written, const std::vector<std::string>& removed,
                              const std::string& context, bool makesKey)
{
    // Checked before the store is touched, so a read-only object raises even when the value to
    // delete is not there.
    if (m_bReadOnly)
        throw Poco::IllegalStateException("Registry key " + m_strKeyName + " is open read-only; cannot " +
                                          (makesKey ? "write " : "delete ") + context);
    RegistryWrite write{m_strPath, written, removed, context, makesKey};
    RegistryBackend().Write(write);
    return write.removedCount;
}

void RegistryKey::setString(const std::string& valueName, const std::string& value)
{
    std::vector<Value> written(1);
    written[0].name = valueName;
    written[0].type = ValueType::String;
    written[0].text = value;
    Save(written, {}, DescribeValue(m_strKeyName, valueName), true);
}

void RegistryKey::setInt(const std::string& valueName, int value)
{
    std::vector<Value> written(1);
    written[0].name = valueName;
    written[0].type = ValueType::DWord;
    written[0].number = value;
    Save(written, {}, DescribeValue(m_strKeyName, valueName), true);
}

// Passes makesKey as false, so deleting from a missing key does not create it. With a single name,
// a count above zero means it was there.
bool RegistryKey::deleteValue(const std::string& valueName)
{
    return Save({}, {valueName}, DescribeValue(m_strKeyName, valueName), false) > 0;
}

std::vector<RegistryKey::Value> RegistryKey::values()
{
    return RegistryBackend().ListValues(m_strPath, "registry key " + m_strKeyName);
}

void RegistryKey::writeValues(const std::vector<Value>& written, const std::vector<std::string>& removed)
{
    // With nothing to do, no key is made and even a read-only object does not raise. A call with
    // removals alone does go on, and unlike deleteValue it passes makesKey as true.
    if (written.empty() && removed.empty())
        return;
    Save(written, removed, "values of registry key " + m_strKeyName, true);
}

std::string RegistryStorePath()
{
    return RegistryBackend().Path();
}

void SetRegistryStorePath(const std::string& path)
{
    RegistryBackend().SetPath(path);
}
