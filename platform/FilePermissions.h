#pragma once
#include <string>

// Makes sure that `path` (a module path) is a regular file that nobody but its owner can write,
// creating it empty when it is missing, and taking write permission from group and others when
// an existing file has it. A link, or anything but a regular file, in its place is refused and
// left as it is. Returns false, without throwing, when the file cannot be had that way.
// For files the module keeps open for appending (its diagnostic log), whose library would
// otherwise create them with the process's umask.
// On Windows who may write a file is its ACL's matter, inherited from the folder it lies in
// (the host directory's, under Program Files writable by administrators only); there are no
// group and other bits, so nothing is taken away. A link, a directory, a device name or a
// read-only file in its place is refused there.
bool PrepareOwnerWritableFile(const std::string& path);
