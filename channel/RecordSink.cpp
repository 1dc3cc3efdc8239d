#include "channel/RecordSink.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

CRecordSink::CRecordSink(std::string path) : m_strPath(std::move(path)) {}

CRecordSink::~CRecordSink()
{
    const int fd = m_nFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

int CRecordSink::Descriptor()
{
    int fd = m_nFd.load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
    std::lock_guard<std::mutex> lock(m_openMutex);
    fd = m_nFd.load(std::memory_order_acquire);
    if (fd < 0)
    {
        fd = ::open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0)
            m_nFd.store(fd, std::memory_order_release);
    }
    return fd;
}

bool CRecordSink::AppendLine(const char* data, std::size_t length)
{
    if (data == nullptr)
        return false;
    const int fd = Descriptor();
    if (fd < 0)
        return false;
    char newline = '\n';
    struct iovec parts[2] = {{const_cast<char*>(data), length}, {&newline, 1}};
    ssize_t written;
    do
        written = ::writev(fd, parts, 2);
    while (written < 0 && errno == EINTR);
    // A short write cannot be finished without the risk of another thread's line landing
    // in the middle of this one, so it counts as a failure.
    return written >= 0 && static_cast<std::size_t>(written) == length + 1;
}
