#include "platform/RegularFile_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

EntryKind EntryKindOfMode(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryKind::RegularFile;
    if (S_ISLNK(mode))
        return EntryKind::SymbolicLink;
    if (S_ISDIR(mode))
        return EntryKind::Directory;
    if (S_ISFIFO(mode))
        return EntryKind::Fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return EntryKind::Device;
    if (S_ISSOCK(mode))
        return EntryKind::Socket;
    return EntryKind::Other;
}

int OpenRegularFile(const std::string& nativePath, struct stat& info, EntryKind& kind)
{
    // Looking first keeps a device from ever being opened (opening some has effects of its own).
    if (::lstat(nativePath.c_str(), &info) != 0)
    {
        kind = EntryKind::Missing;
        return -1;
    }
    kind = EntryKindOfMode(info.st_mode);
    if (kind != EntryKind::RegularFile)
    {
        errno = kind == EntryKind::SymbolicLink ? ELOOP : EINVAL;
        return -1;
    }
    // The entry may be replaced between the look and the open: O_NOFOLLOW refuses a link put in
    // its place, O_NONBLOCK keeps a FIFO put there from holding the open until a writer comes.
    const int fd = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
    {
        if (errno == ELOOP)
            kind = EntryKind::SymbolicLink;
        else if (errno == ENOENT)
            kind = EntryKind::Missing;
        return -1;
    }
    if (::fstat(fd, &info) != 0)
    {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    kind = EntryKindOfMode(info.st_mode);
    if (kind != EntryKind::RegularFile)
    {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}
