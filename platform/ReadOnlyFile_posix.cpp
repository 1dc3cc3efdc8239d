/*
 * Reads a file through one descriptor kept in m_hFile, which is kNoFile while nothing is open.
 * Open stores the descriptor once OpenRegularFile has accepted the path, and the reads, Seek and
 * GetStatus refuse to run without it. Read and Seek share the descriptor's own offset, while
 * ReadAt leaves that offset alone.
 */
#include "platform/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "platform/NativePath.h"
#include "platform/RegularFile_posix.h"

namespace {

int Fd(std::intptr_t file)
{
    return static_cast<int>(file);
}

}  // namespace

// POSIX never locks a file against its writer, so a plain read-only descriptor already
// shares everything.

CReadOnlyFile::~CReadOnlyFile()
{
    Close();
}

bool CReadOnlyFile::Open(const std::string& path)
{
    // Closing comes first, so a failed Open leaves the object closed and not on its earlier file.
    Close();
    struct stat info;
    EntryKind kind = EntryKind::Missing;
    const int fd = OpenRegularFile(NativePath(path), info, kind);
    if (fd < 0)
        return false;
    m_hFile = fd;
    return true;
}

void CReadOnlyFile::Close()
{
    if (m_hFile != kNoFile)
    {
        ::close(Fd(m_hFile));
        // Forgetting the number makes a second Close harmless; the system may already have given
        // it to another file.
        m_hFile = kNoFile;
    }
}

std::ptrdiff_t CReadOnlyFile::Read(char* buffer, std::size_t size)
{
    if (m_hFile == kNoFile)
        return -1;
    for (;;)
    {
        const ssize_t got = ::read(Fd(m_hFile), buffer, size);
        // A signal can interrupt the call before any byte arrives, which is no error, so it is
        // repeated. errno counts only after a failure.
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::ptrdiff_t CReadOnlyFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t size)
{
    // A larger offset would turn negative in the cast to off_t.
    if (m_hFile == kNoFile || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return -1;
    for (;;)
    {
        const ssize_t got = ::pread(Fd(m_hFile), buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

bool CReadOnlyFile::Seek(std::uint64_t offset)
{
    if (m_hFile == kNoFile || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    // A position past the end is accepted; Read then returns 0 there.
    return ::lseek(Fd(m_hFile), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool CReadOnlyFile::GetStatus(Status& status) const
{
    struct stat st;
    if (m_hFile == kNoFile || ::fstat(Fd(m_hFile), &st) != 0)
        return false;
    status.size = static_cast<std::uint64_t>(st.st_size);
    status.lastWriteUtc = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    // An inode number is unique only within its device, so both are joined: device 2049 and inode
    // 77 give "2049:77".
    status.identity = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                      std::to_string(static_cast<unsigned long long>(st.st_ino));
    return true;
}
