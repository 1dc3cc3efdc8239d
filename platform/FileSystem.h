#pragma once
#include <string>
#include <vector>

// File operations on module paths (converted with NativePath). The throwing ones raise
// Poco::Exception (Poco::FileNotFoundException, Poco::FileException, ...) on failure.

// True when something exists at the path (a dangling link does not count). Never throws.
bool PathExists(const std::string& path);
// True when the path names a directory (or a link to one). Never throws.
bool IsDirectory(const std::string& path);

// Creates the directory and every missing parent; nothing when it exists. The directories it
// makes are not writable by group or others, whatever the umask. Throws on failure, also when
// something other than a directory is in the way.
void CreateDirectories(const std::string& path);

// Copies the regular file `source` over `target` (replacing it, also when the old copy is
// read-only) and gives the copy the source's last-write time. A partial copy left by a failure
// is removed. Throws on failure; refuses, untouched, a directory as target and a target that is
// the source itself.
void CopyFileKeepingTime(const std::string& source, const std::string& target);

// Suffix of a copy still being made. The copy is made under the target's name with this
// suffix and renamed into place once complete, so no reader ever takes a partial copy for the
// file; listings leave such names out.
extern const char* const PARTIAL_COPY_SUFFIX;

// True for the name of a copy still being made (or cut short).
bool IsPartialCopyName(const std::string& name);

// Removes what copies cut short by the end of a process left in `directory`; never throws.
void RemovePartialCopies(const std::string& directory);

// Deletes one file. Throws Poco::FileNotFoundException when it is missing.
void RemoveFile(const std::string& path);

// Names of the regular files directly in `directory`, in the order the system lists them (no
// ".", "..", subdirectories, dangling links, other entries, or names containing "\" that a
// module path could not name; a link to a regular file counts). Empty when the directory cannot
// be read.
std::vector<std::string> ListRegularFiles(const std::string& directory);
