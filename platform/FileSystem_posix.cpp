#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include "platform/NativePath.h"
#include "platform/RegularFile_posix.h"

namespace {

// Poco asserts on an empty path; a plain file error is what callers expect.
std::string CheckedNativePath(const std::string& path)
{
    if (path.empty())
        throw Poco::FileException("empty path");
    return NativePath(path);
}

std::string WithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// "" for a path without a parent to make ("/", or a relative name).
std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/")
        return std::string();
    return slash == 0 ? std::string("/") : WithoutTrailingSlashes(path.substr(0, slash));
}

// Closes its descriptor when it goes.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_nFd(fd) {}
    ~Descriptor()
    {
        if (m_nFd >= 0)
            ::close(m_nFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    bool IsOpen() const { return m_nFd >= 0; }
    int Get() const { return m_nFd; }

private:
    int m_nFd;
};

[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path, int error)
{
    const std::string message = what + ": " + Poco::Error::getMessage(error);
    if (error == ENOENT)
        throw Poco::FileNotFoundException(message, path);
    if (error == EACCES || error == EPERM)
        throw Poco::FileAccessDeniedException(message, path);
    if (error == ENOSPC || error == EDQUOT || error == EFBIG)
        throw Poco::WriteFileException(message, path);
    throw Poco::FileException(message, path);
}

// Copies what is left of `in` to `out`, retrying interrupted and short writes.
void CopyContent(int in, int out, const std::string& source, const std::string& target)
{
    constexpr std::size_t kBlock = 128 * 1024;
    std::unique_ptr<char[]> buffer(new char[kBlock]);
    for (;;)
    {
        const ssize_t got = ::read(in, buffer.get(), kBlock);
        if (got == 0)
            return;
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            ThrowFileError("cannot read", source, errno);
        }
        for (ssize_t written = 0; written < got;)
        {
            const ssize_t put = ::write(out, buffer.get() + written, static_cast<std::size_t>(got - written));
            if (put < 0)
            {
                if (errno == EINTR)
                    continue;
                ThrowFileError("cannot write", target, errno);
            }
            written += put;
        }
    }
}

}  // namespace

EntryKind GetEntryKind(const std::string& path)
{
    struct stat info;
    if (path.empty() || ::lstat(NativePath(path).c_str(), &info) != 0)
        return EntryKind::Missing;
    return EntryKindOfMode(info.st_mode);
}

bool PathExists(const std::string& path)
{
    try
    {
        return !path.empty() && Poco::File(NativePath(path)).exists();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

bool IsDirectory(const std::string& path)
{
    try
    {
        if (path.empty())
            return false;
        const Poco::File file(NativePath(path));
        return file.exists() && file.isDirectory();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

void CreateDirectories(const std::string& path)
{
    const std::string native = CheckedNativePath(path);
    // The directories this call is about to make: the path and its missing parents.
    std::vector<std::string> missing;
    for (std::string at = WithoutTrailingSlashes(native); !at.empty() && ::access(at.c_str(), F_OK) != 0;
         at = ParentOf(at))
        missing.push_back(at);

    Poco::File directory(native);
    directory.createDirectories();
    // The module runs with rights that other users lack, so what it makes must not be theirs to
    // fill or rename in: the process's umask (0 in many a daemon) is no guarantee of that.
    for (const std::string& made : missing)
    {
        struct stat info;
        if (::lstat(made.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
            ::chmod(made.c_str(), info.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0)
            throw Poco::FileAccessDeniedException("cannot take write permission from group and others", made);
    }
    // Poco leaves a file of that name in place without a word; the caller needs a directory.
    if (!directory.isDirectory())
        throw Poco::FileExistsException("not a directory", path);
}

void CopyFileKeepingTime(const std::string& source, const std::string& target)
{
    const std::string from = CheckedNativePath(source);
    const std::string to = CheckedNativePath(target);
    // The rename would put the copy in the directory's place, or fail on it.
    if (to.back() == '/')
        throw Poco::FileException("target names a directory", target);

    // The source is read through this one descriptor: looked up again by name, it could have
    // been replaced by a link or a FIFO since.
    struct stat sourceInfo;
    EntryKind kind = EntryKind::Missing;
    const Descriptor in(OpenRegularFile(from, sourceInfo, kind));
    if (!in.IsOpen())
    {
        if (kind == EntryKind::Missing)
            throw Poco::FileNotFoundException(source);
        if (kind != EntryKind::RegularFile)
            throw Poco::FileException(std::string("not a regular file (") + DescribeEntryKind(kind) + ")", source);
        ThrowFileError("cannot open", source, errno);
    }

    struct stat targetInfo;
    if (::stat(to.c_str(), &targetInfo) == 0)
    {
        if (S_ISDIR(targetInfo.st_mode))
            throw Poco::FileExistsException("a directory is in the way", target);
        // Copying a file over itself would truncate it to nothing.
        if (targetInfo.st_dev == sourceInfo.st_dev && targetInfo.st_ino == sourceInfo.st_ino)
            throw Poco::FileException("source and target are the same file", target);
    }

    const std::string partial = to + kPartialCopySuffix;
    try
    {
        // A partial copy left by an earlier process may be read-only (it carries the source's
        // mode); a new one is made in its place, never opened through a name that may be a link.
        if (::unlink(partial.c_str()) != 0 && errno != ENOENT)
            ThrowFileError("cannot remove an earlier partial copy", target + kPartialCopySuffix, errno);
        const mode_t mode = sourceInfo.st_mode & 0777 & ~(S_IWGRP | S_IWOTH);
        const Descriptor out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!out.IsOpen())
            ThrowFileError("cannot create", target + kPartialCopySuffix, errno);
        CopyContent(in.Get(), out.Get(), source, target);
        const struct timespec times[2] = {sourceInfo.st_atim, sourceInfo.st_mtim};
        if (::futimens(out.Get(), times) != 0)
            ThrowFileError("cannot set the times of", target, errno);
        // The copy must be on disk before the rename: once it is in place, the source's name is
        // no longer owed and a lost copy would be lost for good.
        if (::fsync(out.Get()) != 0)
            ThrowFileError("cannot flush", target, errno);
        // rename(2) replaces an older copy of the same name in one step.
        if (::rename(partial.c_str(), to.c_str()) != 0)
            ThrowFileError("cannot rename the copy into place", target, errno);
    }
    catch (...)
    {
        // The copy's own failure is the one worth reporting.
        ::unlink(partial.c_str());
        throw;
    }
}

void RemoveFile(const std::string& path)
{
    Poco::File(CheckedNativePath(path)).remove();
}

std::vector<std::string> ListRegularFiles(const std::string& directory)
{
    std::vector<std::string> names;
    if (directory.empty())
        return names;
    DIR* dir = ::opendir(NativePath(directory).c_str());
    if (dir == nullptr)
        return names;
    const int dirFd = ::dirfd(dir);
    for (;;)
    {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;  // the end, or a read error: either way the listing stops here
        const std::string name = entry->d_name;
        // A module path uses "\" as a separator, so it could never name such a file.
        if (name.find('\\') != std::string::npos || IsPartialCopyName(name))
            continue;
        // Not following links: a link here is nothing the module made, whatever it points to.
        struct stat info;
        if (::fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}
