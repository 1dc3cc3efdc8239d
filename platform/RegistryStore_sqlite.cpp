#include "platform/RegistryStore_sqlite.h"

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include <Poco/Exception.h>

#include "platform/FifoLock.h"
#include "platform/RegistryConnection_sqlite.h"
#include "platform/RegistryGroupCommit.h"
#include "platform/RegistryKeyName.h"
#include "platform/RegistrySql.h"
#include "platform/RegistryStoreFile.h"

namespace {

using RegistrySql::Statement;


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
        std::lock_guard<CFifoLock> lock(m_objLock);
        return CurrentPath();
    }

    void SetPath(const std::string& path) override
    {
        std::lock_guard<CFifoLock> lock(m_objLock);
        m_strOverridePath = path;
        m_objConnection.Close();
    }

    void Shutdown()
    {
        std::lock_guard<CFifoLock> lock(m_objLock);
        m_objConnection.Close();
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
        m_objGroupCommit.Commit(write, [this](const std::vector<RegistryWrite*>& group) { CommitTogether(group); });
    }

private:
    using Access = CRegistryConnection::Access;

    // The changes of one save, inside the running transaction; the key is made when the save
    // makes keys and neither the cache nor the caller (`keyKnown`) knows it. With `skipKnown`, values known to hold what would be
    // written are left alone. What is written goes into the cache at once, so that a later save
    // of the same group sees it (a failed transaction empties the cache).
    static void ApplyWrite(OpenStore& store, RegistryWrite& write, bool skipKnown, bool keyKnown,
                           std::vector<std::string>& newKeys)
    {
        write.removedCount = 0;
        if (write.makesKey && !keyKnown)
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
            if (skipKnown && store.cache.Holds(id, now))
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
            if (skipKnown && store.cache.KnowsAbsent(id))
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
                // A lone change of one value in a key that is there (a setter, deleteValue) is
                // one statement, its own transaction: as cheap as it can be, with nothing to skip
                // and so no data version to look at. What it writes is still noted, since
                // another connection's later commit shows in the data version.
                RegistryWrite& first = *group.front();
                if (group.size() == 1 && first.written.size() + first.removed.size() == 1 &&
                    (!first.makesKey || store->cache.KnowsKey(CRegistryWriteCache::KeyId(first.path))))
                {
                    ApplyWrite(*store, first, false, true, newKeys);
                    return true;
                }
                CWriteTransaction transaction(store->sql.db);
                // The write lock is held from here on, so no other commit can come between this
                // look and the commit below.
                store->cache.CheckDataVersion(DataVersion(store->sql));
                for (RegistryWrite* write : group)
                    ApplyWrite(*store, *write, true, false, newKeys);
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
        std::lock_guard<CFifoLock> lock(m_objLock);
        const std::string path = CurrentPath();
        try
        {
            if (path.empty())
                throw StoreError{SQLITE_CANTOPEN, "the directory of the executable is unknown"};
            OpenStore* store = m_objConnection.Acquire(path, access);
            auto result = body(store);
            m_objConnection.EndAccess();
            return result;
        }
        catch (const StoreError& failure)
        {
            if (!IsBusy(failure.code))
                m_objConnection.Close();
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

    CFifoLock m_objLock;
    CRegistryGroupCommit m_objGroupCommit;
    std::string m_strOverridePath;
    CRegistryConnection m_objConnection;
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
