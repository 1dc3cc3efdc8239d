#pragma once
#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <system_error>

// The text of an errno value, for log lines.
inline std::string ErrorText(int error)
{
    return std::generic_category().message(error);
}

// `duration` as a poll(2) time-out: whole milliseconds rounded up, so that a wait never
// ends before its deadline; 0 for a deadline passed.
inline int PollTimeout(std::chrono::steady_clock::duration duration)
{
    const auto count = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<decltype(count)>(count, 0, INT_MAX));
}
