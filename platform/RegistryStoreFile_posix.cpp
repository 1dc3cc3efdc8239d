/*
 * Looks at, creates and locates the store file through POSIX calls. Failures come back as text in
 * the result, not as exceptions, and the device and inode numbers together identify the file
 * behind a path.
 */
#include "platform/RegistryStoreFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ExecutablePath.h"

namespace {

const char* const kStoreFileName = "registry.db";
constexpr mode_t kStoreFileMode = 0644;

}  // namespace

StoreFileState LookAtStoreFile(const std::string& path)
{
    StoreFileState state;
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0)
    {
        state.present = true;
        state.device = static_cast<std::uint64_t>(info.st_dev);
        state.inode = static_cast<std::uint64_t>(info.st_ino);
        return state;
    }
    // ENOTDIR means that a parent in the path is no directory, so the file cannot exist either.
    // Other errors, such as EACCES, leave both flags false.
    state.missing = errno == ENOENT || errno == ENOTDIR;
    state.error = std::strerror(errno);
    return state;
}

std::string CreateStoreFile(const std::string& path)
{
    // O_EXCL keeps the fchmod below away from a file that was already there.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kStoreFileMode);
    if (fd < 0)
    {
        if (errno == EEXIST)
            return std::string();  // another process was first
        return std::string("cannot create the store: ") + std::strerror(errno);
    }
    // The umask also applies to open's mode: 077 would leave 0600.
    const int chmodResult = ::fchmod(fd, kStoreFileMode);
    // Saved because close may overwrite errno.
    const int chmodError = errno;
    ::close(fd);
    if (chmodResult != 0)
        return std::string("cannot set the store's mode: ") + std::strerror(chmodError);
    return std::string();
}

std::int64_t CurrentProcessId()
{
    return static_cast<std::int64_t>(::getpid());
}

std::string DefaultStorePath()
{
    const std::string executable = ExecutablePathUtf8();
    const std::size_t slash = executable.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return executable.substr(0, slash + 1) + kStoreFileName;
}
