#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// A policy as the channel library hands it over. The layout belongs to the channel library:
// id at byte 0, version at 4, 32 bytes the module does not read, content at 40.
struct PolicyResult
{
    std::int32_t id = 0;
    std::int32_t version = 0;
    char reserved[32] = {};
    std::string content;  // the policy's JSON text
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(PolicyResult, id) == 0, "PolicyResult::id must be at byte 0");
static_assert(offsetof(PolicyResult, version) == 4, "PolicyResult::version must be at byte 4");
static_assert(offsetof(PolicyResult, content) == 40, "PolicyResult::content must be at byte 40");
#pragma GCC diagnostic pop
