#include "platform/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "platform/NativePath.h"
#include "platform/RegularFile_posix.h"

// POSIX never locks a file against its writer, so a plain read-only descriptor already
// shares everything.

CReadOnlyFile::~CReadOnlyFile()
{
    Close();
}

bool CReadOnlyFile::Open(const std::string& path)
{
    Close();
    struct stat info;
    EntryKind kind = EntryKind::Missing;
    const int fd = OpenRegularFile(NativePath(path), info, kind);
    if (fd < 0)
        return false;
    m_nFd = fd;
    return true;
}

void CReadOnlyFile::Close()
{
    if (m_nFd >= 0)
    {
        ::close(m_nFd);
        m_nFd = -1;
    }
}

std::ptrdiff_t CReadOnlyFile::Read(char* buffer, std::size_t size)
{
    if (m_nFd < 0)
        return -1;
    for (;;)
    {
        const ssize_t got = ::read(m_nFd, buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::ptrdiff_t CReadOnlyFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size)
{
    if (m_nFd < 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return -1;
    for (;;)
    {
        const ssize_t got = ::pread(m_nFd, buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

bool CReadOnlyFile::Seek(std::uint64_t offset)
{
    if (m_nFd < 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    return ::lseek(m_nFd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool CReadOnlyFile::GetStatus(Status& status) const
{
    struct stat st;
    if (m_nFd < 0 || ::fstat(m_nFd, &st) != 0)
        return false;
    status.size = static_cast<std::uint64_t>(st.st_size);
    status.lastWriteUtc = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    status.identity = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                      std::to_string(static_cast<unsigned long long>(st.st_ino));
    return true;
}
