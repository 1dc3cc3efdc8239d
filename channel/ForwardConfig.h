#pragma once
#include <cstdint>
#include <string>

// Where records are forwarded to, as "forward" in tavrix.json:
// {"forward": {"host": "127.0.0.1", "port": 5140}}.
struct ForwardConfig
{
    std::string host;  // a name or a numeric address
    std::uint16_t port = 0;
};

enum class ForwardConfigStatus
{
    Absent,   // no tavrix.json, or one without "forward": nothing is forwarded
    Read,
    Invalid,  // the reason is in `error`
};

// "<home>/tavrix.json".
std::string ForwardConfigPath(const std::string& home);

// Reads the "forward" member of the file at `path`. Comments are allowed and other members
// are ignored. Invalid when the file cannot be read or is not one JSON object, or when
// "forward" is not an object with a non-empty "host" text and a "port" from 1 to 65535
// written as a whole number; the reason (one line) is then in `error`. Never throws.
ForwardConfigStatus ReadForwardConfig(const std::string& path, ForwardConfig& config, std::string& error);

// The same for the file's text. Absent when it has no "forward" member. Never throws.
ForwardConfigStatus ParseForwardConfig(const std::string& text, ForwardConfig& config, std::string& error);
