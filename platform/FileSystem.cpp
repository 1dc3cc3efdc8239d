/*
 * Keeps the system-independent part of the file operations: wording for entry kinds, and the
 * suffix rule for unfinished copies. Copying appends the suffix, listings skip it and the cleanup
 * deletes by it. The cleanup cannot tell a live copy from an abandoned one, so run it while no
 * copy into that directory is under way.
 */
#include "platform/FileSystem.h"

#include <string>

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include "platform/NativePath.h"

const char* DescribeEntryKind(EntryKind kind)
{
    switch (kind)
    {
    case EntryKind::Missing:
        return "nothing";
    case EntryKind::RegularFile:
        return "a regular file";
    case EntryKind::SymbolicLink:
        return "a symbolic link";
    case EntryKind::Directory:
        return "a directory";
    case EntryKind::Fifo:
        return "a FIFO";
    case EntryKind::Device:
        return "a device";
    case EntryKind::Socket:
        return "a socket";
    case EntryKind::Other:
        break;
    }
    return "an entry of another kind";
}

const char* const kPartialCopySuffix = ".harvex-partial";

bool IsPartialCopyName(const std::string& name)
{
    const std::size_t suffix = std::char_traits<char>::length(kPartialCopySuffix);
    // The strict size test keeps the subtraction from wrapping and rejects a bare suffix;
    // "a.txt.harvex-partial" (20 characters, suffix 15) is compared from position 5.
    return name.size() > suffix && name.compare(name.size() - suffix, suffix, kPartialCopySuffix) == 0;
}

void RemovePartialCopies(const std::string& directory)
{
    if (directory.empty())
        return;
    // One try spans the whole loop, so the first failure ends the sweep and later entries stay.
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
