#pragma once
#include <string>
#include <vector>

// File operations on module paths (converted with NativePath). The throwing ones raise
// Poco::Exception (Poco::FileNotFoundException, Poco::FileException, ...) on failure.

// What an entry is by itself: a link is a link, whatever it points to.
enum class EntryKind
{
    Missing,
    RegularFile,
    SymbolicLink,
    Directory,
    Fifo,
    Device,
    Socket,
    Other,
};

// The kind of the entry at the path's last component, which is not followed when it is a link
// (the components before it are). Missing also when it cannot be looked at. Never throws.
// On Windows every reparse point (symbolic link, junction, mount point) is a link, a name the
// system maps to a device ("NUL", "COM1") is a device and a named pipe is a FIFO; no entry is
// opened to tell.
EntryKind GetEntryKind(const std::string& path);

// "a symbolic link", "a directory", ...: the kind as a log line names it.
const char* DescribeEntryKind(EntryKind kind);

// True when something exists at the path (a dangling link does not count). Never throws.
bool PathExists(const std::string& path);
// True when the path names a directory (or a link to one). Never throws.
bool IsDirectory(const std::string& path);

// Creates the directory and every missing parent; nothing when it exists. The directories it
// makes are not writable by group or others, whatever the umask (on Windows they inherit the
// ACL of the directory they are made in). Throws on failure, also when something other than a
// directory is in the way.
void CreateDirectories(const std::string& path);

// Copies the regular file `source` over `target` (replacing it, also when the old copy is
// read-only) and gives the copy the source's access and last-write times and its mode without
// write permission for group and others. The source is opened once, without following a link
// in its last component and without waiting on a FIFO, and copied from that descriptor; a link,
// directory, FIFO, device or socket as the source is refused (Poco::FileException, or
// Poco::FileNotFoundException when nothing is there) and nothing is written. The copy is made
// under the partial name, flushed to disk and renamed into place; a partial copy left by a
// failure is removed. Throws on failure; refuses, untouched, a directory as target and a target
// that is the source itself.
// On Windows the source is opened sharing read, write and delete, so the product may go on
// writing, renaming or deleting it meanwhile; a reparse point (link, junction) counts as a link;
// the copy has the plain file attribute whatever the source's (never read-only, so that it can
// be deleted once read) and the ACL of the directory it is made in; a read-only older copy
// loses that attribute to be replaced.
void CopyFileKeepingTime(const std::string& source, const std::string& target);

// Suffix of a copy still being made. The copy is made under the target's name with this
// suffix and renamed into place once complete, so no reader ever takes a partial copy for the
// file; listings leave such names out.
extern const char* const kPartialCopySuffix;

// True for the name of a copy still being made (or cut short).
bool IsPartialCopyName(const std::string& name);

// Removes what copies cut short by the end of a process left in `directory`; never throws.
void RemovePartialCopies(const std::string& directory);

// Deletes one file (on Windows also a read-only one, as on POSIX). Throws
// Poco::FileNotFoundException when it is missing.
void RemoveFile(const std::string& path);

// Names of the regular files directly in `directory`, in the order the system lists them (no
// ".", "..", subdirectories, links of any kind, other entries, or names containing "\" that a
// module path could not name). Empty when the directory cannot be read.
std::vector<std::string> ListRegularFiles(const std::string& directory);
