#pragma once
#include <algorithm>
#include <chrono>
#include <climits>

// `duration` as a wait's time-out: whole milliseconds rounded up, so that a wait never ends
// before its deadline; 0 for a deadline passed.
inline int PollTimeout(std::chrono::steady_clock::duration duration)
{
    const auto count = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<int>(std::clamp<decltype(count)>(count, 0, INT_MAX));
}
