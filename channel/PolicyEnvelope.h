#pragma once
#include <cstdint>
#include <string>

// What policy.json holds: {"id": <int>, "version": <int>, "content": <string or object>}.
struct PolicyEnvelope
{
    std::int32_t id = 0;
    std::int32_t version = 0;
    std::string content;  // a string as given; an object as its JSON text
};

// Reads one envelope. Comments are allowed; anything after the envelope, a top level that is
// not an object, a missing member, an "id" or "version" that is not a 32-bit integer, or a
// "content" that is neither a string nor an object makes it fail, with the reason (one
// line) in `error`. Other members are ignored. Never throws, whatever the text's depth or size.
bool ParsePolicyEnvelope(const std::string& text, PolicyEnvelope& envelope, std::string& error);
