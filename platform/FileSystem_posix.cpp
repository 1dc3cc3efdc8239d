#include "platform/FileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include "platform/NativePath.h"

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

bool SameFile(const std::string& first, const std::string& second)
{
    struct stat a;
    struct stat b;
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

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
    const Poco::File sourceFile(from);
    if (!sourceFile.isFile())
        throw Poco::FileException("not a regular file", source);
    // Poco would copy into a directory instead of over it.
    if (to.back() == '/')
        throw Poco::FileException("target names a directory", target);
    const Poco::Timestamp lastWrite = sourceFile.getLastModified();

    Poco::File targetFile(to);
    if (targetFile.exists())
    {
        if (targetFile.isDirectory())
            throw Poco::FileExistsException("a directory is in the way", target);
        // Copying a file over itself would truncate it to nothing.
        if (SameFile(from, to))
            throw Poco::FileException("source and target are the same file", target);
    }
    Poco::File partialFile(to + PARTIAL_COPY_SUFFIX);
    try
    {
        // A partial copy left by an earlier process may be read-only (it carries the
        // source's mode), which would make opening it for writing fail.
        if (partialFile.exists())
            partialFile.remove();
        sourceFile.copyTo(partialFile.path());
        partialFile.setLastModified(lastWrite);
        // rename(2) replaces an older copy of the same name in one step.
        partialFile.renameTo(to);
    }
    catch (...)
    {
        try
        {
            Poco::File leftover(to + PARTIAL_COPY_SUFFIX);
            if (leftover.exists())
                leftover.remove();
        }
        catch (const Poco::Exception&)
        {
            // The copy's own failure is the one worth reporting.
        }
        throw;
    }
}

const char* const PARTIAL_COPY_SUFFIX = ".harvex-partial";

bool IsPartialCopyName(const std::string& name)
{
    const std::size_t suffix = std::char_traits<char>::length(PARTIAL_COPY_SUFFIX);
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, PARTIAL_COPY_SUFFIX) == 0;
}

void RemovePartialCopies(const std::string& directory)
{
    if (directory.empty())
        return;
    try
    {
        const Poco::DirectoryIterator end;
        for (Poco::DirectoryIterator it(NativePath(directory)); it != end; ++it)
        {
            if (IsPartialCopyName(it.name()) && it->isFile())
                it->remove();
        }
    }
    catch (const Poco::Exception&)
    {
        // What is left is left out of every listing all the same.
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
    try
    {
        const Poco::DirectoryIterator end;
        for (Poco::DirectoryIterator it(NativePath(directory)); it != end; ++it)
        {
            const std::string& name = it.name();
            // A module path uses "\" as a separator, so it could never name such a file.
            if (name.find('\\') != std::string::npos || IsPartialCopyName(name))
                continue;
            try
            {
                if (it->isFile())
                    names.push_back(name);
            }
            catch (const Poco::Exception&)
            {
                // A dangling link or an entry gone since the listing: not a file to hand on.
            }
        }
    }
    catch (const Poco::Exception&)
    {
        names.clear();
    }
    return names;
}
