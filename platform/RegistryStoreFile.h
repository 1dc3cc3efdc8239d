#pragma once
#include <cstdint>
#include <string>

// The file that holds the registry store where the system has no registry of its own.

// What is at the store's path now.
struct StoreFileState
{
    bool present = false;  // something is there
    bool missing = false;  // nothing is there, nor maybe the directory: a read finds an empty store
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string error;  // why it could not be looked at, when not present
};
StoreFileState LookAtStoreFile(const std::string& path);

// Makes an empty store file, not writable by group or others whatever the umask. Another
// process making it first is no failure. Empty on success, else why it failed.
std::string CreateStoreFile(const std::string& path);

// Tells a connection inherited through fork() from one of this process's own.
std::int64_t CurrentProcessId();

// "registry.db" beside the executable; empty when the executable's path cannot be had.
std::string DefaultStorePath();
