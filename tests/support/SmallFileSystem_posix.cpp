/*
 * Mounts and resizes a tmpfs through shell commands. The constructor notes whether the mount
 * worked, and Resize and the destructor act only if it did.
 */
#include "support/SmallFileSystem.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace testsupport {

CSmallFileSystem::CSmallFileSystem(std::string directory, std::uint64_t bytes) : m_strDirectory(std::move(directory))
{
    // Without root nothing is tried, and not even the directory is made.
    if (::geteuid() != 0)
        return;
    testsupport::MakeDirectories(m_strDirectory);
    m_bMounted = testsupport::RunCommand("mount -t tmpfs -o size=" + std::to_string(bytes) + " harvex-small '" +
                                         m_strDirectory + "' 2>/dev/null") == 0;
}

CSmallFileSystem::~CSmallFileSystem()
{
    if (m_bMounted)
        testsupport::RunCommand("umount -l '" + m_strDirectory + "' 2>/dev/null");
}

bool CSmallFileSystem::Resize(std::uint64_t bytes)
{
    return m_bMounted && testsupport::RunCommand("mount -o remount,size=" + std::to_string(bytes) + " '" +
                                                 m_strDirectory + "' 2>/dev/null") == 0;
}

std::int64_t CSmallFileSystem::FreeBytes() const
{
    // This does not ask for a mount: without one, the figure is that of the file system holding
    // the directory.
    struct statvfs info{};
    if (::statvfs(m_strDirectory.c_str(), &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

}  // namespace testsupport
