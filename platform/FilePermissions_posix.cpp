#include "platform/FilePermissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/NativePath.h"

bool PrepareOwnerWritableFile(const std::string& path)
{
    if (path.empty())
        return false;
    // O_NOFOLLOW: a link planted in the file's place must not make us open its target; O_NONBLOCK:
    // a FIFO there must not hold the caller.
    const int fd = ::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          S_IRUSR | S_IWUSR | S_IRGRP);
    if (fd < 0)
        return false;
    struct stat info;
    bool prepared = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (prepared && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        prepared = ::fchmod(fd, info.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) == 0;
    ::close(fd);
    return prepared;
}
