/*
 * Carries out the channel's file operations as thin calls on the one descriptor in m_nHandle. Open
 * fills it, Close and a move empty it, and the calls between pass it on unchecked, so on a closed
 * object the system refuses the -1. Most failures leave their reason in errno, which
 * LastFileErrorText reads, so it must be asked before another system call changes it; Allocate
 * returns its error number instead.
 */
#include "platform/ChannelFile.h"

#include <cerrno>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// POSIX never locks a file against other processes, so a plain descriptor already shares
// everything. O_NONBLOCK on a regular file changes nothing; it only keeps a FIFO from holding
// the open.

namespace {

int Descriptor(std::intptr_t handle)
{
    return static_cast<int>(handle);
}

}  // namespace

CChannelFile& CChannelFile::operator=(CChannelFile&& other) noexcept
{
    if (this != &other)
    {
        // The file held so far is closed first, or its descriptor would be lost; the
        // self-assignment test keeps this from closing the very file being assigned.
        Close();
        m_nHandle = other.m_nHandle;
        other.m_nHandle = kClosed;
    }
    return *this;
}

CChannelFile::OpenResult CChannelFile::Open(const std::string& path, Access access)
{
    Close();
    int flags = O_CLOEXEC;
    switch (access)
    {
    case Access::Read:
        flags |= O_RDONLY | O_NONBLOCK;
        break;
    case Access::ReadWrite:
        flags |= O_RDWR | O_CREAT;
        break;
    case Access::Append:
        // O_APPEND makes the kernel find the end and write in one step, so Append needs no seek of
        // its own.
        flags |= O_RDWR | O_CREAT | O_APPEND;
        break;
    case Access::Replace:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    }
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0)
        return errno == ENOENT ? OpenResult::Missing : OpenResult::Failed;
    m_nHandle = fd;
    return OpenResult::Opened;
}

bool CChannelFile::Close()
{
    if (m_nHandle == kClosed)
        return true;
    const int fd = Descriptor(m_nHandle);
    // Forgotten before the close, because Linux frees the number even when close reports an error,
    // and a second try could close a file another thread has just opened.
    m_nHandle = kClosed;
    return ::close(fd) == 0;
}

CChannelFile::Identity CChannelFile::IdentityAt(const std::string& path) const
{
    struct stat open{};
    if (::fstat(Descriptor(m_nHandle), &open) != 0)
        return Identity::Unknown;
    struct stat named{};
    // stat follows links, so a link leading to the open file counts as Same.
    if (::stat(path.c_str(), &named) != 0)
        return errno == ENOENT ? Identity::Other : Identity::Unknown;
    // An inode number is unique only within its device, so both are compared. The open descriptor
    // keeps its inode from being reused, so a new file at the path cannot match by chance.
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino ? Identity::Same : Identity::Other;
}

bool CChannelFile::IsRegular() const
{
    struct stat info{};
    return ::fstat(Descriptor(m_nHandle), &info) == 0 && S_ISREG(info.st_mode);
}

bool CChannelFile::Size(std::uint64_t& size) const
{
    struct stat info{};
    if (::fstat(Descriptor(m_nHandle), &info) != 0)
        return false;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

std::ptrdiff_t CChannelFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const
{
    for (;;)
    {
        // pread leaves the file position alone. Only an interrupted call is repeated; a short
        // count goes back to the caller.
        const ssize_t got = ::pread(Descriptor(m_nHandle), buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::ptrdiff_t CChannelFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size)
{
    for (;;)
    {
        const ssize_t written = ::pwrite(Descriptor(m_nHandle), data, size, static_cast<off_t>(offset));
        if (written >= 0 || errno != EINTR)
            return written;
    }
}

std::ptrdiff_t CChannelFile::Append(const char* data, std::size_t size, const char* tail, std::size_t tailSize,
                                    std::int64_t& endAfter)
{
    endAfter = -1;
    // writev gathers both parts in one system call without a joined copy. Empty parts are left
    // out; a 20-byte line with a 1-byte tail gives two parts and, written in full, returns 21.
    struct iovec parts[2];
    int count = 0;
    if (size > 0)
        parts[count++] = {const_cast<char*>(data), size};
    if (tailSize > 0)
        parts[count++] = {const_cast<char*>(tail), tailSize};
    ssize_t written;
    do
        written = ::writev(Descriptor(m_nHandle), parts, count);
    while (written < 0 && errno == EINTR);
    if (written > 0)
    {
        // An appending write leaves the file position where its bytes ended, so a seek by 0 reads
        // that place: 21 bytes added to a 100-byte file give 121. errno is put back so that this
        // query does not alter it.
        const int error = errno;
        const off_t after = ::lseek(Descriptor(m_nHandle), 0, SEEK_CUR);
        errno = error;
        endAfter = after;
    }
    return written;
}

bool CChannelFile::Truncate(std::uint64_t size)
{
    return ::ftruncate(Descriptor(m_nHandle), static_cast<off_t>(size)) == 0;
}

bool CChannelFile::FlushToDisk()
{
    return ::fsync(Descriptor(m_nHandle)) == 0;
}

int CChannelFile::Allocate(std::uint64_t from, std::uint64_t size)
{
    int rc;
    // posix_fallocate returns its error rather than setting errno, so the retry tests rc. It takes
    // a start and a length: from 4096 and size 12288 reserve 8192 bytes. `size` must be greater
    // than `from`, since a length of zero is refused.
    do
        rc = ::posix_fallocate(Descriptor(m_nHandle), static_cast<off_t>(from), static_cast<off_t>(size - from));
    while (rc == EINTR);
    return rc;
}

std::string LastFileErrorText()
{
    return std::generic_category().message(errno);
}

std::string ErrorNumberText(int error)
{
    return std::generic_category().message(error);
}

bool ChannelPathExists(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

bool RemoveChannelFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

bool ReplaceChannelFile(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool MakeChannelDirectory(const std::string& path, std::string& error)
{
    // EEXIST also comes back for a plain file at the path, so the stat below decides; a link to a
    // folder passes.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
    {
        struct stat info = {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return true;
        error = path + " exists and is not a directory";
        return false;
    }
    error = "cannot create " + path + ": " + std::generic_category().message(errno);
    return false;
}

bool ListChannelDirectory(const std::string& directory, const std::string& prefix, std::vector<std::string>& names)
{
    DIR* folder = ::opendir(directory.c_str());
    if (folder == nullptr)
        return false;
    while (const struct dirent* entry = ::readdir(folder))
    {
        const std::string name = entry->d_name;
        // At most the prefix's length of the name is compared, so a shorter name fails and an
        // empty prefix accepts every name. Matches are added to what `names` already holds.
        if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    ::closedir(folder);
    return true;
}
