#include "platform/RegistryConnection_sqlite.h"

#include "platform/RegistrySql.h"
#include "platform/RegistryStoreFile.h"

namespace {

// Waits for another process's write; a writer holds the lock for well under a millisecond.
constexpr int kBusyTimeoutMs = 5000;

}  // namespace

OpenStore* CRegistryConnection::Acquire(const std::string& path, Access access)
{
    const bool forWrite = access != Access::Read;
    const StoreFileState file = LookAtStoreFile(path);
    if (m_bOpen && m_objStore.owner != CurrentProcessId())
        Abandon();
    if (m_bOpen && m_objStore.path != path)
        Close();
    if (m_bOpen && (!file.present || file.device != m_objStore.device || file.inode != m_objStore.inode))
        CloseReplaced();
    // A read-only connection may be stale: the file may have become writable since.
    if (m_bOpen && forWrite && m_objStore.readOnly)
        Close();
    if (!m_bOpen)
    {
        if (file.missing && access != Access::Write)
            return nullptr;
        if (file.missing)
        {
            const std::string error = CreateStoreFile(path);
            if (!error.empty())
                throw StoreError{SQLITE_CANTOPEN, error};
        }
        Open(path, forWrite);
    }
    else if (!m_objStore.hasSchema)
    {
        // Another process may have laid the store out since.
        Inspect();
    }
    if (forWrite && m_objStore.readOnly)
        throw StoreError{SQLITE_READONLY, "the store cannot be written"};
    if (!m_objStore.hasSchema)
    {
        if (access != Access::Write)
            return nullptr;
        CreateSchema();
    }
    return &m_objStore;
}

// Opens the file and checks that it is a store. A read falls back to a read-only open and,
// where even the write-ahead log cannot be opened (a read-only directory), to an open that
// treats the file as unchangeable.
void CRegistryConnection::Open(const std::string& path, bool forWrite)
{
    const OpenMode modes[] = {OpenMode::ReadWrite, OpenMode::ReadOnly, OpenMode::Immutable};
    const int attempts = forWrite ? 1 : 3;
    for (int attempt = 0;; ++attempt)
    {
        try
        {
            OpenAs(path, modes[attempt]);
            Inspect();
            return;
        }
        catch (const StoreError& failure)
        {
            Close();
            const bool notAStore = failure.code == SQLITE_NOTADB || failure.code == SQLITE_CORRUPT ||
                                   failure.code == SQLITE_FORMAT;
            if (notAStore || attempt + 1 >= attempts)
                throw;
        }
    }
}

void CRegistryConnection::OpenAs(const std::string& path, OpenMode mode)
{
    const StoreFileState file = LookAtStoreFile(path);
    if (!file.present)
        throw StoreError{SQLITE_CANTOPEN, "cannot open the store: " + file.error};
    int flags = SQLITE_OPEN_NOMUTEX;  // the store's lock serialises every use
    std::string target = path;
    if (mode == OpenMode::ReadWrite)
    {
        flags |= SQLITE_OPEN_READWRITE;
    }
    else
    {
        flags |= SQLITE_OPEN_READONLY;
    }
    if (mode == OpenMode::Immutable)
    {
        flags |= SQLITE_OPEN_URI;
        target = "file:" + UriPath(path) + "?immutable=1";
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK)
    {
        StoreError failure{rc & 0xff, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
        sqlite3_close(db);
        throw failure;
    }
    m_objStore = OpenStore();
    m_objStore.sql.db = db;
    m_objStore.path = path;
    m_objStore.device = file.device;
    m_objStore.inode = file.inode;
    m_objStore.owner = CurrentProcessId();
    m_objStore.readOnly = mode != OpenMode::ReadWrite || sqlite3_db_readonly(db, "main") == 1;
    m_objStore.immutable = mode == OpenMode::Immutable;
    m_bOpen = true;
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 0);
    if (!m_objStore.readOnly)
        Exec(db, RegistrySql::kConfigureConnection);
}

// Percent-encodes what a URI path may not hold as it is.
std::string CRegistryConnection::UriPath(const std::string& path)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : path)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '%' || c == '?' || c == '#' || byte <= 0x20 || byte >= 0x7F)
        {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
        else
        {
            encoded += c;
        }
    }
    return encoded;
}

// Reading the schema is also what tells a database from any other file.
void CRegistryConnection::Inspect()
{
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(m_objStore.sql.db, RegistrySql::kInspectSchema, -1, &statement, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(statement);
    const int ours = rc == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 0;
    const int all = rc == SQLITE_ROW ? sqlite3_column_int(statement, 1) : 0;
    StoreError failure{rc & 0xff, sqlite3_errmsg(m_objStore.sql.db)};
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW)
        throw failure;
    if (ours == 2)
        m_objStore.hasSchema = true;
    else if (all != 0)
        throw StoreError{SQLITE_FORMAT, "the file is a database but not a registry store"};
}

void CRegistryConnection::CreateSchema()
{
    std::string mode;
    char* error = nullptr;
    const int rc = sqlite3_exec(
        m_objStore.sql.db, RegistrySql::kJournalWal,
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
            return 0;
        },
        &mode, &error);
    if (rc != SQLITE_OK)
    {
        StoreError failure{rc & 0xff, error != nullptr ? error : sqlite3_errstr(rc)};
        sqlite3_free(error);
        throw failure;
    }
    if (mode != "wal")
        throw StoreError{SQLITE_CANTOPEN, "the store cannot use a write-ahead log (journal mode " + mode + ")"};
    CWriteTransaction transaction(m_objStore.sql.db);
    Exec(m_objStore.sql.db, RegistrySql::kCreateSchema);
    transaction.Commit();
    m_objStore.hasSchema = true;
}

void CRegistryConnection::Close()
{
    if (!m_bOpen)
        return;
    m_objStore.sql.Close();
    m_objStore = OpenStore();
    m_bOpen = false;
}

// The file was removed or renamed away. SQLite leaves the write-ahead log of a moved file
// in place, and a new file of the same name would take that log for its own: empty it into
// the old file first.
void CRegistryConnection::CloseReplaced()
{
    if (!m_objStore.readOnly)
        sqlite3_wal_checkpoint_v2(m_objStore.sql.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    Close();
}

// A connection inherited through fork() belongs to the parent: using or closing it here
// could damage the parent's locks, so the child leaves it alone and opens its own.
void CRegistryConnection::Abandon()
{
    m_objStore = OpenStore();
    m_bOpen = false;
}

void CRegistryConnection::EndAccess()
{
    if (m_bOpen && m_objStore.immutable)
        Close();
}
