#pragma once
#include <atomic>
#include <cstdint>
#include <string>

// Connects to `host` (a name or a numeric address) at `port`, trying each address the
// resolver gives in turn, each for at most 5 s. The socket is non-blocking, with
// keep-alive, and fails once data stays unacknowledged for 30 s. A name lookup cannot be
// interrupted; every other wait ends when `wakeFd` becomes readable and `stopping` holds.
// Returns the socket, or -1 with the reason (one line) in `failure`.
int ConnectTcp(const std::string& host, std::uint16_t port, int wakeFd, const std::atomic<bool>& stopping,
               std::string& failure);
