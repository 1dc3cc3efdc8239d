#include "platform/HostLock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A whole-file write lock. A record lock (not flock) because the kernel can name its holder.
struct flock WholeFileLock()
{
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

}  // namespace

CHostLock::~CHostLock()
{
    if (m_hFile != kNoFile)
        ::close(static_cast<int>(m_hFile));
}

bool CHostLock::Acquire(const std::string& path, long& holderPid, std::string& error)
{
    holderPid = 0;
    error.clear();
    if (m_hFile != kNoFile)
        return true;
    // Not following a link: the lock file is the host's own, never something it points at.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0)
    {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // The holder may end between a refused lock and the question who holds it: try again then.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        struct flock lock = WholeFileLock();
        if (::fcntl(fd, F_SETLK, &lock) == 0)
        {
            m_hFile = fd;
            // For whoever looks at the file; the lock itself is what counts.
            const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
            if (::ftruncate(fd, 0) == 0)
            {
                const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
                (void)written;
            }
            return true;
        }
        if (errno != EACCES && errno != EAGAIN)
        {
            error = "cannot lock " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        struct flock holder = WholeFileLock();
        if (::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK)
        {
            holderPid = static_cast<long>(holder.l_pid);
            break;
        }
    }
    ::close(fd);
    return false;
}
