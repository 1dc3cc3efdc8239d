#include "platform/RegistryStore_sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include <Poco/Exception.h>

#include "platform/FifoLock.h"
#include "platform/RegistryGroupCommit.h"
#include "platform/RegistryKeyName.h"
#include "platform/RegistrySql.h"
#include "platform/RegistryStoreFile.h"
#include "platform/RegistryWriteCache.h"
#include "platform/SqliteConnection.h"

namespace {

using RegistrySql::Statement;

// Waits for another process's write; a writer holds the lock for well under a millisecond.
constexpr int kBusyTimeoutMs = 5000;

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

// A value as stored, in the terms of the key objects.
RegistryFoundValue ReadFoundValue(sqlite3_stmt* statement, int typeColumn)
{
    RegistryFoundValue value;
    const int type = sqlite3_column_int(statement, typeColumn);
    const int storageClass = sqlite3_column_type(statement, typeColumn + 1);
    if (type == RegistrySql::kTypeString && storageClass != SQLITE_INTEGER)
    {
        value.kind = RegistryFoundValue::Kind::String;
        value.text = ColumnText(statement, typeColumn + 1);
    }
    else if (type == RegistrySql::kTypeDWord && storageClass == SQLITE_INTEGER)
    {
        // A 32-bit number is kept signed; one written as unsigned by another tool is taken as well.
        const sqlite3_int64 number = sqlite3_column_int64(statement, typeColumn + 1);
        if (number >= INT32_MIN && number <= UINT32_MAX)
        {
            value.kind = RegistryFoundValue::Kind::DWord;
            value.number = static_cast<int>(static_cast<std::uint32_t>(number));
        }
    }
    return value;
}

// One process-wide connection behind a lock. Opening a connection per access makes writers of
// one process queue on SQLite's busy handler, which sleeps in steps of up to 100 ms; the lock
// lets them take turns at once and leaves the busy timeout to other processes.
class CSqliteRegistryStore final : public IRegistryBackend
{
public:
    std::string Path() override
    {
        std::lock_guard<CFifoLock> lock(m_lock);
        return CurrentPath();
    }

    void SetPath(const std::string& path) override
    {
        std::lock_guard<CFifoLock> lock(m_lock);
        m_strOverridePath = path;
        Close();
    }

    void Shutdown()
    {
        std::lock_guard<CFifoLock> lock(m_lock);
        Close();
    }

    bool KeyExists(const std::string& path, const std::string& context) override
    {
        return Run(Access::Read, context, [&](OpenStore* store) {
            if (store == nullptr)
                return false;
            CStatementUse statement(store->sql, Statement::KeyExists);
            return statement.Bind(1, path).Step();
        });
    }

    std::optional<RegistryFoundValue> FindValue(const std::string& path, const std::string& name,
                                                const std::string& context) override
    {
        return Run(Access::Read, context, [&](OpenStore* store) -> std::optional<RegistryFoundValue> {
            if (store == nullptr)
                return std::nullopt;
            CStatementUse statement(store->sql, Statement::SelectValue);
            if (!statement.Bind(1, path).Bind(2, name).Step())
                return std::nullopt;
            return ReadFoundValue(*statement, 0);
        });
    }

    std::vector<RegistryKey::Value> ListValues(const std::string& path, const std::string& context) override
    {
        return Run(Access::Read, context, [&](OpenStore* store) {
            std::vector<RegistryKey::Value> found;
            if (store == nullptr)
                return found;
            CStatementUse statement(store->sql, Statement::SelectValues);
            statement.Bind(1, path);
            while (statement.Step())
            {
                RegistryFoundValue stored = ReadFoundValue(*statement, 1);
                if (stored.kind == RegistryFoundValue::Kind::Other)
                    continue;  // not a type this store writes
                RegistryKey::Value value;
                value.name = ColumnText(*statement, 0);
                value.type = stored.kind == RegistryFoundValue::Kind::String ? RegistryKey::ValueType::String
                                                                              : RegistryKey::ValueType::DWord;
                value.text = std::move(stored.text);
                value.number = stored.number;
                found.push_back(std::move(value));
            }
            return found;
        });
    }

    void Write(RegistryWrite& write) override
    {
        m_groupCommit.Commit(write, [this](const std::vector<RegistryWrite*>& group) { CommitTogether(group); });
    }

private:
    // Read: no store is an empty store. Change: alters what is there but makes no store.
    // Write: makes the store when it is missing.
    enum class Access { Read, Change, Write };

    // The changes of one save, inside the running transaction; the key is made when the save
    // makes keys and it is not known. Values known to hold what would be written are left
    // alone; what is written goes into the cache at once, so that a later save of the same
    // group sees it (a failed transaction empties the cache).
    static void ApplyWrite(OpenStore& store, RegistryWrite& write, std::vector<std::string>& newKeys)
    {
        write.removedCount = 0;
        if (write.makesKey)
        {
            std::string keyId = CRegistryWriteCache::KeyId(write.path);
            if (!store.cache.KnowsKey(keyId))
            {
                for (const std::string& key : KeyAndAncestors(write.path))
                {
                    CStatementUse insert(store.sql, Statement::InsertKey);
                    insert.Bind(1, key).Step();
                }
                newKeys.push_back(std::move(keyId));
            }
        }
        for (const RegistryKey::Value& value : write.written)
        {
            CRegistryWriteCache::KnownValue now;
            now.present = true;
            now.isText = value.type == RegistryKey::ValueType::String;
            now.type = now.isText ? RegistrySql::kTypeString : RegistrySql::kTypeDWord;
            if (now.isText)
                now.text = value.text;
            else
                now.number = value.number;
            std::string id = CRegistryWriteCache::ValueId(write.path, value.name);
            if (store.cache.Holds(id, now))
                continue;
            CStatementUse upsert(store.sql, Statement::UpsertValue);
            upsert.Bind(1, write.path).Bind(2, value.name).Bind(3, static_cast<sqlite3_int64>(now.type));
            if (now.isText)
                upsert.Bind(4, value.text);
            else
                upsert.Bind(4, static_cast<sqlite3_int64>(value.number));
            upsert.Step();
            store.cache.Note(std::move(id), std::move(now));
        }
        for (const std::string& name : write.removed)
        {
            std::string id = CRegistryWriteCache::ValueId(write.path, name);
            if (store.cache.KnowsAbsent(id))
                continue;
            CStatementUse remove(store.sql, Statement::DeleteValue);
            remove.Bind(1, write.path).Bind(2, name).Step();
            if (sqlite3_changes(store.sql.db) > 0)
                ++write.removedCount;
            store.cache.Note(std::move(id), CRegistryWriteCache::KnownValue());
        }
    }

    // The saves of one group in one transaction. A group of saves that make no keys finds
    // nothing to change when there is no store.
    void CommitTogether(const std::vector<RegistryWrite*>& group)
    {
        bool makesKey = false;
        for (const RegistryWrite* write : group)
            makesKey = makesKey || write->makesKey;
        Run(makesKey ? Access::Write : Access::Change, group.front()->context, [&](OpenStore* store) {
            if (store == nullptr)
            {
                for (RegistryWrite* write : group)
                    write->removedCount = 0;
                return true;
            }
            std::vector<std::string> newKeys;
            try
            {
                CWriteTransaction transaction(store->sql.db);
                // The write lock is held from here on, so no other commit can come between this
                // look and the commit below.
                store->cache.CheckDataVersion(DataVersion(store->sql));
                for (RegistryWrite* write : group)
                    ApplyWrite(*store, *write, newKeys);
                transaction.Commit();
            }
            catch (...)
            {
                // Rolled back: what was noted of it is not in the store.
                store->cache.ForgetValues();
                throw;
            }
            for (std::string& key : newKeys)
                store->cache.NoteKey(std::move(key));
            return true;
        });
    }

    // Runs one access under the lock on a connection that is open and current; a read or a
    // change gets null when there is no store. A failure other than a busy store drops the
    // connection, so that the next access starts afresh.
    template <typename Body>
    auto Run(Access access, const std::string& context, Body&& body) -> decltype(body(nullptr))
    {
        std::lock_guard<CFifoLock> lock(m_lock);
        const std::string path = CurrentPath();
        try
        {
            if (path.empty())
                throw StoreError{SQLITE_CANTOPEN, "the directory of the executable is unknown"};
            OpenStore* store = Acquire(path, access);
            auto result = body(store);
            if (m_bOpen && m_store.immutable)
                Close();
            return result;
        }
        catch (const StoreError& failure)
        {
            if (!IsBusy(failure.code))
                Close();
            const std::string message = "Registry store " + path + " (" + context + "): " + failure.message;
            if (failure.code == SQLITE_READONLY)
                throw Poco::FileReadOnlyException(message);
            throw Poco::IOException(message);
        }
    }

    std::string CurrentPath() const
    {
        if (!m_strOverridePath.empty())
            return m_strOverridePath;
        return DefaultStorePath();
    }

    OpenStore* Acquire(const std::string& path, Access access)
    {
        const bool forWrite = access != Access::Read;
        const StoreFileState file = LookAtStoreFile(path);
        if (m_bOpen && m_store.owner != CurrentProcessId())
            Abandon();
        if (m_bOpen && m_store.path != path)
            Close();
        if (m_bOpen && (!file.present || file.device != m_store.device || file.inode != m_store.inode))
            CloseReplaced();
        // A read-only connection may be stale: the file may have become writable since.
        if (m_bOpen && forWrite && m_store.readOnly)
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
        else if (!m_store.hasSchema)
        {
            // Another process may have laid the store out since.
            Inspect();
        }
        if (forWrite && m_store.readOnly)
            throw StoreError{SQLITE_READONLY, "the store cannot be written"};
        if (!m_store.hasSchema)
        {
            if (access != Access::Write)
                return nullptr;
            CreateSchema();
        }
        return &m_store;
    }

    enum class OpenMode { ReadWrite, ReadOnly, Immutable };

    // Opens the file and checks that it is a store. A read falls back to a read-only open and,
    // where even the write-ahead log cannot be opened (a read-only directory), to an open that
    // treats the file as unchangeable.
    void Open(const std::string& path, bool forWrite)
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

    void OpenAs(const std::string& path, OpenMode mode)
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
        m_store = OpenStore();
        m_store.sql.db = db;
        m_store.path = path;
        m_store.device = file.device;
        m_store.inode = file.inode;
        m_store.owner = CurrentProcessId();
        m_store.readOnly = mode != OpenMode::ReadWrite || sqlite3_db_readonly(db, "main") == 1;
        m_store.immutable = mode == OpenMode::Immutable;
        m_bOpen = true;
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db, 0);
        if (!m_store.readOnly)
            Exec(db, RegistrySql::kConfigureConnection);
    }

    // Percent-encodes what a URI path may not hold as it is.
    static std::string UriPath(const std::string& path)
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
    void Inspect()
    {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(m_store.sql.db, RegistrySql::kInspectSchema, -1, &statement, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(statement);
        const int ours = rc == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 0;
        const int all = rc == SQLITE_ROW ? sqlite3_column_int(statement, 1) : 0;
        StoreError failure{rc & 0xff, sqlite3_errmsg(m_store.sql.db)};
        sqlite3_finalize(statement);
        if (rc != SQLITE_ROW)
            throw failure;
        if (ours == 2)
            m_store.hasSchema = true;
        else if (all != 0)
            throw StoreError{SQLITE_FORMAT, "the file is a database but not a registry store"};
    }

    void CreateSchema()
    {
        std::string mode;
        char* error = nullptr;
        const int rc = sqlite3_exec(
            m_store.sql.db, RegistrySql::kJournalWal,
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
        CWriteTransaction transaction(m_store.sql.db);
        Exec(m_store.sql.db, RegistrySql::kCreateSchema);
        transaction.Commit();
        m_store.hasSchema = true;
    }

    void Close()
    {
        if (!m_bOpen)
            return;
        m_store.sql.Close();
        m_store = OpenStore();
        m_bOpen = false;
    }

    // The file was removed or renamed away. SQLite leaves the write-ahead log of a moved file
    // in place, and a new file of the same name would take that log for its own: empty it into
    // the old file first.
    void CloseReplaced()
    {
        if (!m_store.readOnly)
            sqlite3_wal_checkpoint_v2(m_store.sql.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        Close();
    }

    // A connection inherited through fork() belongs to the parent: using or closing it here
    // could damage the parent's locks, so the child leaves it alone and opens its own.
    void Abandon()
    {
        m_store = OpenStore();
        m_bOpen = false;
    }

    CFifoLock m_lock;
    CRegistryGroupCommit m_groupCommit;
    std::string m_strOverridePath;
    OpenStore m_store;
    bool m_bOpen = false;
};

// Never destroyed, so that a key object used while the process exits still finds the store.
alignas(CSqliteRegistryStore) unsigned char g_storeSpace[sizeof(CSqliteRegistryStore)];

CSqliteRegistryStore& Store()
{
    static CSqliteRegistryStore* const store = new (g_storeSpace) CSqliteRegistryStore();
    return *store;
}

struct CStoreCloser
{
    ~CStoreCloser() { Store().Shutdown(); }
} g_storeCloser;

}  // namespace

IRegistryBackend& SqliteRegistryStore()
{
    return Store();
}
