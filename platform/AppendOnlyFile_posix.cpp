/*
 * Keeps one descriptor opened with O_APPEND, so the kernel puts each write at the current end of
 * the file. Write loops until its bytes are gone, while Close and the destructor share m_nHandle,
 * where a negative value means there is nothing left to close.
 */
#include "platform/AppendOnlyFile.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

CAppendOnlyFile::CAppendOnlyFile(const std::string& path)
    : m_strPath(path), m_nHandle(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644))
{
    if (m_nHandle < 0)
        throw std::system_error(errno, std::generic_category(), "open " + m_strPath);
}

CAppendOnlyFile::~CAppendOnlyFile()
{
    if (m_nHandle >= 0)
        ::close(static_cast<int>(m_nHandle));
}

void CAppendOnlyFile::Write(const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(static_cast<int>(m_nHandle), data, size);
        if (n < 0)
        {
            // A signal came before any byte was written, so the same range is tried again.
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "write " + m_strPath);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void CAppendOnlyFile::Close()
{
    if (m_nHandle < 0)
        return;
    const int fd = static_cast<int>(m_nHandle);
    // Cleared before the close, so that after a throw below the destructor does not close the same
    // number again.
    m_nHandle = -1;
    if (::close(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "close " + m_strPath);
}
