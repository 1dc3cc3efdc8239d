#include "platform/RegistryKey.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <Poco/Exception.h>
#include <Poco/String.h>

#include "platform/ExecutablePath.h"
#include "platform/RegistrySql.h"

namespace {

using RegistrySql::Statement;

const char* const kRootKeys[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
                                 "HKEY_USERS", "HKEY_CURRENT_CONFIG"};
const char* const kStoreFileName = "registry.db";

// Waits for another process's write; a writer holds the lock for well under a millisecond.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kMaxKnownKeys = 4096;
// Not writable by group or others, whatever the umask.
constexpr mode_t kStoreFileMode = 0644;

// The name a key is stored under: the root key in capitals, then the subkeys as given, joined
// by "\". Trailing separators are dropped; an empty subkey name is an error, as in the registry.
std::string StoredKeyPath(const std::string& fullKeyName)
{
    std::string_view name(fullKeyName);
    while (!name.empty() && name.back() == '\\')
        name.remove_suffix(1);
    const std::size_t rootEnd = name.find('\\');
    const std::string root(name.substr(0, rootEnd));
    const char* canonicalRoot = nullptr;
    for (const char* candidate : kRootKeys)
        if (Poco::icompare(root, std::string(candidate)) == 0)
            canonicalRoot = candidate;
    if (canonicalRoot == nullptr)
        throw Poco::InvalidArgumentException("Registry key \"" + fullKeyName +
                                             "\" does not start with a root key such as HKEY_LOCAL_MACHINE");
    if (rootEnd == std::string_view::npos)
        return canonicalRoot;
    const std::string_view rest = name.substr(rootEnd + 1);
    if (rest.empty() || rest.find("\\\\") != std::string_view::npos)
        throw Poco::InvalidArgumentException("Registry key \"" + fullKeyName + "\" has an empty subkey name");
    return std::string(canonicalRoot) + "\\" + std::string(rest);
}

// The stored names of the keys above `path` (not the root key, which always exists), then `path`.
std::vector<std::string> KeyAndAncestors(const std::string& path)
{
    std::vector<std::string> keys;
    std::size_t separator = path.find('\\');
    while (separator != std::string::npos)
    {
        separator = path.find('\\', separator + 1);
        keys.push_back(path.substr(0, separator));
    }
    return keys;
}

bool IsRootKey(const std::string& path)
{
    return path.find('\\') == std::string::npos;
}

// A failure of the store, turned into a Poco::Exception naming the key at the access boundary.
struct StoreError
{
    int code;  // SQLite primary result code
    std::string message;
};

bool IsBusy(int code)
{
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

std::string DescribeValue(const std::string& keyName, const std::string& valueName)
{
    return "value \"" + valueName + "\" of registry key " + keyName;
}

// One value as stored.
struct StoredValue
{
    int type = 0;
    int storageClass = SQLITE_NULL;
    std::string text;
    sqlite3_int64 number = 0;
};

// The connection shared by every key object of the process, with its prepared statements.
struct Connection
{
    sqlite3* db = nullptr;
    std::array<sqlite3_stmt*, static_cast<std::size_t>(Statement::Count)> statements{};
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    pid_t owner = 0;
    bool readOnly = false;
    bool immutable = false;  // opened on a file that nobody can change; not kept between accesses
    bool hasSchema = false;
    // Keys seen to exist, in small letters: keys are never removed, so a write to one of
    // these needs no check of the keys above it and no explicit transaction.
    std::unordered_set<std::string> knownKeys;
    // What this connection last wrote or removed, by ValueId, valid while no other connection
    // has changed the store (its data version stays the same): a save then skips the values
    // that already hold what it would write. A cursor save changes one value of six.
    struct KnownValue
    {
        bool present = false;
        int type = 0;
        bool isText = false;
        std::string text;
        sqlite3_int64 number = 0;
    };
    std::unordered_map<std::string, KnownValue> knownValues;
    sqlite3_int64 dataVersion = -1;
    sqlite3_stmt* dataVersionStatement = nullptr;
};

// Counts the commits of other connections to the store; unchanged by this connection's own.
const char* const kDataVersion = "PRAGMA data_version";
constexpr std::size_t kMaxKnownValues = 16384;

// A key's value as knownValues names it: both names folded, as the store compares them.
std::string ValueId(const std::string& path, const std::string& name)
{
    std::string id = Poco::toLower(path);
    id += '\0';
    id += Poco::toLower(name);
    return id;
}

void Exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK)
    {
        StoreError failure{rc & 0xff, error != nullptr ? error : sqlite3_errstr(rc)};
        sqlite3_free(error);
        throw failure;
    }
}

// Uses one prepared statement and leaves it reset, whatever happens.
class CStatementUse
{
public:
    CStatementUse(Connection& connection, Statement which) : m_connection(connection)
    {
        sqlite3_stmt*& slot = connection.statements[static_cast<std::size_t>(which)];
        if (slot == nullptr)
        {
            const int rc = sqlite3_prepare_v3(connection.db, RegistrySql::kStatements[static_cast<int>(which)], -1,
                                              SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
            if (rc != SQLITE_OK)
                throw StoreError{rc & 0xff, sqlite3_errmsg(connection.db)};
        }
        m_pStatement = slot;
    }
    ~CStatementUse()
    {
        sqlite3_reset(m_pStatement);
        sqlite3_clear_bindings(m_pStatement);
    }
    CStatementUse(const CStatementUse&) = delete;
    CStatementUse& operator=(const CStatementUse&) = delete;

    // Binds text without copying: it must outlive the statement's use.
    CStatementUse& Bind(int index, const std::string& text)
    {
        sqlite3_bind_text(m_pStatement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        return *this;
    }
    CStatementUse& Bind(int index, sqlite3_int64 number)
    {
        sqlite3_bind_int64(m_pStatement, index, number);
        return *this;
    }
    // True for a row, false when done.
    bool Step()
    {
        const int rc = sqlite3_step(m_pStatement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw StoreError{rc & 0xff, sqlite3_errmsg(m_connection.db)};
    }
    sqlite3_stmt* operator*() const { return m_pStatement; }

private:
    Connection& m_connection;
    sqlite3_stmt* m_pStatement = nullptr;
};

std::string ColumnText(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                           : std::string();
}

StoredValue ReadStoredValue(sqlite3_stmt* statement, int typeColumn)
{
    StoredValue value;
    value.type = sqlite3_column_int(statement, typeColumn);
    value.storageClass = sqlite3_column_type(statement, typeColumn + 1);
    if (value.storageClass == SQLITE_INTEGER)
        value.number = sqlite3_column_int64(statement, typeColumn + 1);
    else
        value.text = ColumnText(statement, typeColumn + 1);
    return value;
}

// A write as one transaction; rolled back unless committed.
class CWriteTransaction
{
public:
    explicit CWriteTransaction(sqlite3* db) : m_db(db) { Exec(db, RegistrySql::kBeginWrite); }
    ~CWriteTransaction()
    {
        if (!m_bCommitted && sqlite3_get_autocommit(m_db) == 0)
            sqlite3_exec(m_db, RegistrySql::kRollback, nullptr, nullptr, nullptr);
    }
    CWriteTransaction(const CWriteTransaction&) = delete;
    CWriteTransaction& operator=(const CWriteTransaction&) = delete;
    void Commit()
    {
        Exec(m_db, RegistrySql::kCommit);
        m_bCommitted = true;
    }

private:
    sqlite3* m_db;
    bool m_bCommitted = false;
};

// A lock handed on in arrival order: unlock gives it straight to the longest waiter. A plain
// mutex lets a thread that releases it and asks again at once win over the sleeping waiters;
// with 16 threads saving cursors in a loop some of them starved for most of a second.
class CFifoLock
{
public:
    void lock()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (!m_bLocked && m_waiters.empty())
        {
            m_bLocked = true;
            return;
        }
        Waiter self;
        m_waiters.push_back(&self);
        self.turn.wait(guard, [&] { return self.granted; });
    }
    void unlock()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_waiters.empty())
        {
            m_bLocked = false;
            return;
        }
        Waiter* next = m_waiters.front();
        m_waiters.pop_front();
        next->granted = true;
        next->turn.notify_one();
    }

private:
    struct Waiter
    {
        std::condition_variable turn;
        bool granted = false;
    };
    std::mutex m_mutex;
    std::deque<Waiter*> m_waiters;
    bool m_bLocked = false;
};

// The process-wide store: one connection behind a lock. Opening a connection per access makes
// writers of one process queue on SQLite's busy handler, which sleeps in steps of up to 100 ms;
// the lock lets them take turns at once and leaves the busy timeout to other processes.
class CRegistryStore
{
public:
    std::string Path()
    {
        std::lock_guard<CFifoLock> lock(m_lock);
        return CurrentPath();
    }

    void SetPath(const std::string& path)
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

    bool KeyExists(const std::string& path, const std::string& context)
    {
        return Run(Access::Read, context, [&](Connection* connection) {
            if (connection == nullptr)
                return false;
            CStatementUse statement(*connection, Statement::KeyExists);
            return statement.Bind(1, path).Step();
        });
    }

    std::optional<StoredValue> FindValue(const std::string& path, const std::string& name, const std::string& context)
    {
        return Run(Access::Read, context, [&](Connection* connection) -> std::optional<StoredValue> {
            if (connection == nullptr)
                return std::nullopt;
            CStatementUse statement(*connection, Statement::SelectValue);
            if (!statement.Bind(1, path).Bind(2, name).Step())
                return std::nullopt;
            return ReadStoredValue(*statement, 0);
        });
    }

    std::vector<std::pair<std::string, StoredValue>> ListValues(const std::string& path, const std::string& context)
    {
        return Run(Access::Read, context, [&](Connection* connection) {
            std::vector<std::pair<std::string, StoredValue>> found;
            if (connection == nullptr)
                return found;
            CStatementUse statement(*connection, Statement::SelectValues);
            statement.Bind(1, path);
            while (statement.Step())
                found.emplace_back(ColumnText(*statement, 0), ReadStoredValue(*statement, 1));
            return found;
        });
    }

    void WriteValue(const std::string& path, const std::string& name, int type, const std::string* text,
                    sqlite3_int64 number, const std::string& context)
    {
        Run(Access::Write, context, [&](Connection* connection) {
            connection->knownValues.erase(ValueId(path, name));
            const auto upsertValue = [&] {
                CStatementUse upsert(*connection, Statement::UpsertValue);
                upsert.Bind(1, path).Bind(2, name).Bind(3, static_cast<sqlite3_int64>(type));
                if (text != nullptr)
                    upsert.Bind(4, *text);
                else
                    upsert.Bind(4, number);
                upsert.Step();
            };
            std::string folded = Poco::toLower(path);
            if (connection->knownKeys.count(folded) != 0)
            {
                upsertValue();
                return true;
            }
            CWriteTransaction transaction(connection->db);
            for (const std::string& key : KeyAndAncestors(path))
            {
                CStatementUse insert(*connection, Statement::InsertKey);
                insert.Bind(1, key).Step();
            }
            upsertValue();
            transaction.Commit();
            if (connection->knownKeys.size() >= kMaxKnownKeys)
                connection->knownKeys.clear();
            connection->knownKeys.insert(std::move(folded));
            return true;
        });
    }

    // Several writes and removals as one transaction. Saves that threads ask for while another
    // save is being committed are committed together in the next transaction (one commit costs
    // about as much as all of them), each still all or nothing; when such a group fails, each
    // save is tried again alone, so that a failure reaches only the saves it concerns.
    void WriteValues(const std::string& path, const std::vector<RegistryKey::Value>& written,
                     const std::vector<std::string>& removed, const std::string& context)
    {
        CPendingWrite mine{&path, &written, &removed, &context, false, nullptr};
        std::unique_lock<std::mutex> queue(m_queueMutex);
        m_vecQueue.push_back(&mine);
        while (!mine.done)
        {
            if (m_bCommitting)
            {
                m_queueDone.wait(queue);
                continue;
            }
            m_bCommitting = true;
            std::vector<CPendingWrite*> group;
            group.swap(m_vecQueue);
            queue.unlock();
            CommitGroup(group);
            queue.lock();
            for (CPendingWrite* write : group)
                write->done = true;
            m_bCommitting = false;
            m_queueDone.notify_all();
        }
        if (mine.error)
            std::rethrow_exception(mine.error);
    }

    bool DeleteValue(const std::string& path, const std::string& name, const std::string& context)
    {
        return Run(Access::Change, context, [&](Connection* connection) {
            if (connection == nullptr)
                return false;
            connection->knownValues.erase(ValueId(path, name));
            CStatementUse statement(*connection, Statement::DeleteValue);
            statement.Bind(1, path).Bind(2, name).Step();
            return sqlite3_changes(connection->db) > 0;
        });
    }

private:
    struct CPendingWrite
    {
        const std::string* path;
        const std::vector<RegistryKey::Value>* written;
        const std::vector<std::string>* removed;
        const std::string* context;
        bool done = false;
        std::exception_ptr error;
    };

    // The changes of one save, inside the running transaction; the key is made when needed.
    // Values known to hold what would be written are left alone; what is written goes into
    // knownValues at once, so that a later save of the same group sees it (a failed
    // transaction empties knownValues).
    static void ApplyWrite(Connection& connection, const CPendingWrite& write, std::vector<std::string>& newKeys)
    {
        std::string folded = Poco::toLower(*write.path);
        if (connection.knownKeys.count(folded) == 0)
        {
            for (const std::string& key : KeyAndAncestors(*write.path))
            {
                CStatementUse insert(connection, Statement::InsertKey);
                insert.Bind(1, key).Step();
            }
            newKeys.push_back(std::move(folded));
        }
        for (const RegistryKey::Value& value : *write.written)
        {
            Connection::KnownValue now;
            now.present = true;
            now.isText = value.type == RegistryKey::ValueType::String;
            now.type = now.isText ? RegistrySql::kTypeString : RegistrySql::kTypeDWord;
            if (now.isText)
                now.text = value.text;
            else
                now.number = value.number;
            std::string id = ValueId(*write.path, value.name);
            const auto known = connection.knownValues.find(id);
            if (known != connection.knownValues.end() && known->second.present && known->second.type == now.type &&
                known->second.isText == now.isText && known->second.text == now.text &&
                known->second.number == now.number)
                continue;
            CStatementUse upsert(connection, Statement::UpsertValue);
            upsert.Bind(1, *write.path).Bind(2, value.name).Bind(3, static_cast<sqlite3_int64>(now.type));
            if (now.isText)
                upsert.Bind(4, value.text);
            else
                upsert.Bind(4, static_cast<sqlite3_int64>(value.number));
            upsert.Step();
            connection.knownValues[std::move(id)] = std::move(now);
        }
        for (const std::string& name : *write.removed)
        {
            std::string id = ValueId(*write.path, name);
            const auto known = connection.knownValues.find(id);
            if (known != connection.knownValues.end() && !known->second.present)
                continue;
            CStatementUse remove(connection, Statement::DeleteValue);
            remove.Bind(1, *write.path).Bind(2, name).Step();
            connection.knownValues[std::move(id)] = Connection::KnownValue();
        }
    }

    // The store's data version, from this connection's view.
    static sqlite3_int64 DataVersion(Connection& connection)
    {
        if (connection.dataVersionStatement == nullptr)
        {
            const int rc = sqlite3_prepare_v3(connection.db, kDataVersion, -1, SQLITE_PREPARE_PERSISTENT,
                                              &connection.dataVersionStatement, nullptr);
            if (rc != SQLITE_OK)
                throw StoreError{rc & 0xff, sqlite3_errmsg(connection.db)};
        }
        sqlite3_stmt* statement = connection.dataVersionStatement;
        const int rc = sqlite3_step(statement);
        const sqlite3_int64 version = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
        sqlite3_reset(statement);
        if (rc != SQLITE_ROW)
            throw StoreError{rc & 0xff, sqlite3_errmsg(connection.db)};
        return version;
    }

    void CommitTogether(const std::vector<CPendingWrite*>& group, const std::string& context)
    {
        Run(Access::Write, context, [&](Connection* connection) {
            std::vector<std::string> newKeys;
            try
            {
                CWriteTransaction transaction(connection->db);
                // The write lock is held from here on, so no other commit can come between this
                // look and the commit below.
                const sqlite3_int64 version = DataVersion(*connection);
                if (version != connection->dataVersion || connection->knownValues.size() >= kMaxKnownValues)
                {
                    connection->knownValues.clear();
                    connection->dataVersion = version;
                }
                for (const CPendingWrite* write : group)
                    ApplyWrite(*connection, *write, newKeys);
                transaction.Commit();
            }
            catch (...)
            {
                // Rolled back: what was noted of it is not in the store.
                connection->knownValues.clear();
                connection->dataVersion = -1;
                throw;
            }
            for (std::string& key : newKeys)
            {
                if (connection->knownKeys.size() >= kMaxKnownKeys)
                    connection->knownKeys.clear();
                connection->knownKeys.insert(std::move(key));
            }
            return true;
        });
    }

    void CommitGroup(const std::vector<CPendingWrite*>& group)
    {
        if (group.size() > 1)
        {
            try
            {
                CommitTogether(group, *group.front()->context);
                return;
            }
            catch (...)
            {
                // Each alone below, so that each save gets its own outcome.
            }
        }
        for (CPendingWrite* write : group)
        {
            try
            {
                CommitTogether({write}, *write->context);
            }
            catch (...)
            {
                write->error = std::current_exception();
            }
        }
    }

    // Read: no store is an empty store. Change: alters what is there but makes no store.
    // Write: makes the store when it is missing.
    enum class Access { Read, Change, Write };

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
            Connection* connection = Acquire(path, access);
            auto result = body(connection);
            if (m_bOpen && m_connection.immutable)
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
        const std::string executable = ExecutablePathUtf8();
        const std::size_t slash = executable.rfind('/');
        if (slash == std::string::npos)
            return std::string();
        return executable.substr(0, slash + 1) + kStoreFileName;
    }

    Connection* Acquire(const std::string& path, Access access)
    {
        const bool forWrite = access != Access::Read;
        struct stat info{};
        const bool present = ::stat(path.c_str(), &info) == 0;
        const bool missing = !present && (errno == ENOENT || errno == ENOTDIR);
        if (m_bOpen && m_connection.owner != ::getpid())
            Abandon();
        if (m_bOpen && m_connection.path != path)
            Close();
        if (m_bOpen && (!present || info.st_dev != m_connection.device || info.st_ino != m_connection.inode))
            CloseReplaced();
        // A read-only connection may be stale: the file may have become writable since.
        if (m_bOpen && forWrite && m_connection.readOnly)
            Close();
        if (!m_bOpen)
        {
            if (missing && access != Access::Write)
                return nullptr;
            if (missing)
                CreateStoreFile(path);
            Open(path, forWrite);
        }
        else if (!m_connection.hasSchema)
        {
            // Another process may have laid the store out since.
            Inspect();
        }
        if (forWrite && m_connection.readOnly)
            throw StoreError{SQLITE_READONLY, "the store cannot be written"};
        if (!m_connection.hasSchema)
        {
            if (access != Access::Write)
                return nullptr;
            CreateSchema();
        }
        return &m_connection;
    }

    static void CreateStoreFile(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kStoreFileMode);
        if (fd < 0)
        {
            if (errno == EEXIST)
                return;  // another process was first
            throw StoreError{SQLITE_CANTOPEN, std::string("cannot create the store: ") + std::strerror(errno)};
        }
        const int chmodResult = ::fchmod(fd, kStoreFileMode);
        const int chmodError = errno;
        ::close(fd);
        if (chmodResult != 0)
            throw StoreError{SQLITE_CANTOPEN, std::string("cannot set the store's mode: ") + std::strerror(chmodError)};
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
        struct stat info{};
        if (::stat(path.c_str(), &info) != 0)
            throw StoreError{SQLITE_CANTOPEN, std::string("cannot open the store: ") + std::strerror(errno)};
        int flags = SQLITE_OPEN_NOMUTEX;  // the store's mutex serialises every use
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
        m_connection = Connection();
        m_connection.db = db;
        m_connection.path = path;
        m_connection.device = info.st_dev;
        m_connection.inode = info.st_ino;
        m_connection.owner = ::getpid();
        m_connection.readOnly = mode != OpenMode::ReadWrite || sqlite3_db_readonly(db, "main") == 1;
        m_connection.immutable = mode == OpenMode::Immutable;
        m_bOpen = true;
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_extended_result_codes(db, 0);
        if (!m_connection.readOnly)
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
        int rc = sqlite3_prepare_v2(m_connection.db, RegistrySql::kInspectSchema, -1, &statement, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(statement);
        const int ours = rc == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 0;
        const int all = rc == SQLITE_ROW ? sqlite3_column_int(statement, 1) : 0;
        StoreError failure{rc & 0xff, sqlite3_errmsg(m_connection.db)};
        sqlite3_finalize(statement);
        if (rc != SQLITE_ROW)
            throw failure;
        if (ours == 2)
            m_connection.hasSchema = true;
        else if (all != 0)
            throw StoreError{SQLITE_FORMAT, "the file is a database but not a registry store"};
    }

    void CreateSchema()
    {
        std::string mode;
        char* error = nullptr;
        const int rc = sqlite3_exec(
            m_connection.db, RegistrySql::kJournalWal,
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
        CWriteTransaction transaction(m_connection.db);
        Exec(m_connection.db, RegistrySql::kCreateSchema);
        transaction.Commit();
        m_connection.hasSchema = true;
    }

    void Close()
    {
        if (!m_bOpen)
            return;
        for (sqlite3_stmt*& statement : m_connection.statements)
        {
            sqlite3_finalize(statement);
            statement = nullptr;
        }
        sqlite3_finalize(m_connection.dataVersionStatement);
        m_connection.dataVersionStatement = nullptr;
        sqlite3_close(m_connection.db);
        m_connection = Connection();
        m_bOpen = false;
    }

    // The file was removed or renamed away. SQLite leaves the write-ahead log of a moved file
    // in place, and a new file of the same name would take that log for its own: empty it into
    // the old file first.
    void CloseReplaced()
    {
        if (!m_connection.readOnly)
            sqlite3_wal_checkpoint_v2(m_connection.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        Close();
    }

    // A connection inherited through fork() belongs to the parent: using or closing it here
    // could damage the parent's locks, so the child leaves it alone and opens its own.
    void Abandon()
    {
        m_connection = Connection();
        m_bOpen = false;
    }

    CFifoLock m_lock;
    // Saves waiting for the next group commit.
    std::mutex m_queueMutex;
    std::condition_variable m_queueDone;
    std::vector<CPendingWrite*> m_vecQueue;
    bool m_bCommitting = false;
    std::string m_strOverridePath;
    Connection m_connection;
    bool m_bOpen = false;
};

// The store is never destroyed, so that a key object used while the process exits still finds
// it; its connection is closed when the library is unloaded or the process ends.
alignas(CRegistryStore) unsigned char g_storeSpace[sizeof(CRegistryStore)];

CRegistryStore& Store()
{
    static CRegistryStore* const store = new (g_storeSpace) CRegistryStore();
    return *store;
}

struct CStoreCloser
{
    ~CStoreCloser() { Store().Shutdown(); }
} g_storeCloser;

}  // namespace

RegistryKey::RegistryKey(const std::string& fullKeyName, bool readOnly)
    : m_strKeyName(fullKeyName), m_strPath(StoredKeyPath(fullKeyName)), m_bReadOnly(readOnly)
{
}

RegistryKey::~RegistryKey() = default;

bool RegistryKey::exists(const std::string& valueName)
{
    return Store().FindValue(m_strPath, valueName, DescribeValue(m_strKeyName, valueName)).has_value();
}

bool RegistryKey::exists()
{
    return IsRootKey(m_strPath) || Store().KeyExists(m_strPath, "registry key " + m_strKeyName);
}

std::string RegistryKey::getString(const std::string& valueName)
{
    const std::string context = DescribeValue(m_strKeyName, valueName);
    const std::optional<StoredValue> value = Store().FindValue(m_strPath, valueName, context);
    if (!value)
        throw Poco::NotFoundException("Registry " + context + " does not exist");
    if (value->type != RegistrySql::kTypeString || value->storageClass == SQLITE_INTEGER)
        throw Poco::DataFormatException("Registry " + context + " is not a string");
    return value->text;
}

int RegistryKey::getInt(const std::string& valueName)
{
    const std::string context = DescribeValue(m_strKeyName, valueName);
    const std::optional<StoredValue> value = Store().FindValue(m_strPath, valueName, context);
    if (!value)
        throw Poco::NotFoundException("Registry " + context + " does not exist");
    // A 32-bit number is kept signed; one written as unsigned by another tool is taken as well.
    if (value->type != RegistrySql::kTypeDWord || value->storageClass != SQLITE_INTEGER ||
        value->number < INT32_MIN || value->number > UINT32_MAX)
        throw Poco::DataFormatException("Registry " + context + " is not a 32-bit number");
    return static_cast<int>(static_cast<std::uint32_t>(value->number));
}

void RegistryKey::WriteValue(const std::string& valueName, const Value& value)
{
    const std::string context = DescribeValue(m_strKeyName, valueName);
    if (m_bReadOnly)
        throw Poco::IllegalStateException("Registry key " + m_strKeyName + " is open read-only; cannot write " + context);
    if (value.type == ValueType::String)
        Store().WriteValue(m_strPath, valueName, RegistrySql::kTypeString, &value.text, 0, context);
    else
        Store().WriteValue(m_strPath, valueName, RegistrySql::kTypeDWord, nullptr, value.number, context);
}

void RegistryKey::setString(const std::string& valueName, const std::string& value)
{
    Value written;
    written.type = ValueType::String;
    written.text = value;
    WriteValue(valueName, written);
}

void RegistryKey::setInt(const std::string& valueName, int value)
{
    Value written;
    written.type = ValueType::DWord;
    written.number = value;
    WriteValue(valueName, written);
}

bool RegistryKey::deleteValue(const std::string& valueName)
{
    const std::string context = DescribeValue(m_strKeyName, valueName);
    if (m_bReadOnly)
        throw Poco::IllegalStateException("Registry key " + m_strKeyName + " is open read-only; cannot delete " + context);
    return Store().DeleteValue(m_strPath, valueName, context);
}

std::vector<RegistryKey::Value> RegistryKey::values()
{
    std::vector<Value> result;
    for (auto& [name, stored] : Store().ListValues(m_strPath, "registry key " + m_strKeyName))
    {
        Value value;
        value.name = std::move(name);
        if (stored.type == RegistrySql::kTypeString && stored.storageClass != SQLITE_INTEGER)
        {
            value.type = ValueType::String;
            value.text = std::move(stored.text);
        }
        else if (stored.type == RegistrySql::kTypeDWord && stored.storageClass == SQLITE_INTEGER &&
                 stored.number >= INT32_MIN && stored.number <= UINT32_MAX)
        {
            value.type = ValueType::DWord;
            value.number = static_cast<int>(static_cast<std::uint32_t>(stored.number));
        }
        else
        {
            continue;  // not a type this store writes
        }
        result.push_back(std::move(value));
    }
    return result;
}

void RegistryKey::writeValues(const std::vector<Value>& written, const std::vector<std::string>& removed)
{
    if (written.empty() && removed.empty())
        return;
    const std::string context = "values of registry key " + m_strKeyName;
    if (m_bReadOnly)
        throw Poco::IllegalStateException("Registry key " + m_strKeyName + " is open read-only; cannot write " + context);
    Store().WriteValues(m_strPath, written, removed, context);
}

std::string RegistryStorePath()
{
    return Store().Path();
}

void SetRegistryStorePath(const std::string& path)
{
    Store().SetPath(path);
}
