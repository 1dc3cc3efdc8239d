/*
 * Leaves a socket entry on disk, and checks that code does not hang on a FIFO by running it on the
 * caller's thread beside a guard thread with a time limit.
 */
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace testsupport {

void MakeSocketEntry(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal size is refused too, as the copy below includes the terminating zero.
    if (path.size() >= sizeof(address.sun_path))
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0)
        throw std::runtime_error("socket failed");
    const int bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::close(sock);
    if (bound != 0)
        throw std::runtime_error("bind failed for " + path);
}

bool ReturnsWithoutAFifoWriter(const std::string& fifo, const std::function<void()>& body)
{
    std::atomic<bool> done{false};
    std::atomic<bool> released{false};
    std::thread guard([&] {
        if (WaitFor([&] { return done.load(); }, std::chrono::seconds(5)))
            return;
        // Someone waits on the read end, so a writer opens at once and lets the open go on.
        released = true;
        // Opened without blocking, so the guard cannot hang itself: with no reader on the FIFO the
        // open fails at once.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    });
    try
    {
        body();
    }
    catch (...)
    {
        // The guard must be told and joined before the exception leaves, since destroying a
        // joinable thread ends the program.
        done = true;
        guard.join();
        throw;
    }
    done = true;
    guard.join();
    return !released;
}

}  // namespace testsupport
