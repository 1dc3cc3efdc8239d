#pragma once
#include <cstdint>
#include <string>

#include "platform/RegistryWriteCache.h"
#include "platform/SqliteConnection.h"

// The open connection and what is known of the file it was opened on.
struct OpenStore
{
    SqliteConnection sql;
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t owner = 0;
    bool readOnly = false;
    bool immutable = false;  // opened on a file that nobody can change; not kept between accesses
    bool hasSchema = false;
    CRegistryWriteCache cache;
};

// The life of the registry store's one connection: opened on first use, checked before every
// access against the file now at the store's path, and opened again when the path changed, the
// file was replaced, the process forked or an access failed. Not locked: the store's lock
// serialises every use. Failures raise StoreError.
class CRegistryConnection
{
public:
    // Read: no store is an empty store. Change: alters what is there but makes no store.
    // Write: makes the store when it is missing.
    enum class Access { Read, Change, Write };

    // The open store at `path`, fit for the access; null for a read or a change when there is
    // no store.
    OpenStore* Acquire(const std::string& path, Access access);
    // After each access that succeeded: drops a connection that is not kept between accesses.
    void EndAccess();
    // Closes the connection, so that the next access starts afresh.
    void Close();

private:
    enum class OpenMode { ReadWrite, ReadOnly, Immutable };

    void Open(const std::string& path, bool forWrite);
    void OpenAs(const std::string& path, OpenMode mode);
    static std::string UriPath(const std::string& path);
    void Inspect();
    void CreateSchema();
    void CloseReplaced();
    void Abandon();

    OpenStore m_objStore;
    bool m_bOpen = false;
};
