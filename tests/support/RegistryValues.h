#pragma once
// Values of a key, written as a test states them.
#include <string>

#include "platform/RegistryKey.h"

namespace testsupport {

inline RegistryKey::Value Text(const std::string& name, const std::string& text)
{
    RegistryKey::Value value;
    value.name = name;
    value.type = RegistryKey::ValueType::String;
    value.text = text;
    return value;
}

inline RegistryKey::Value Number(const std::string& name, int number)
{
    RegistryKey::Value value;
    value.name = name;
    value.type = RegistryKey::ValueType::DWord;
    value.number = number;
    return value;
}

}  // namespace testsupport
