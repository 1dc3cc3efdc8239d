#pragma once
// Every SQL text of the registry store. Keys are stored by their full name with the root key
// spelled in capitals ("HKEY_LOCAL_MACHINE\SOFTWARE\..."); key and value names compare with
// NOCASE, which folds ASCII letters only, as the Windows registry does. A value's type is the
// registry's own number (1 string, 4 32-bit number); its data is text or an integer.

namespace RegistrySql {

constexpr int kTypeString = 1;
constexpr int kTypeDWord = 4;

// Per connection. NORMAL in WAL mode: a commit is in the log file when it returns, so a crash
// of the process loses nothing; only a power loss may drop the last commits.
constexpr const char* kConfigureConnection = "PRAGMA synchronous=NORMAL";
// Kept in the file; readers and one writer then never block each other.
constexpr const char* kJournalWal = "PRAGMA journal_mode=WAL";

// Which of the store's tables the file holds, and how many objects it holds at all:
// (0, 0) is a new empty database, (2, n) a store; anything else is some other database.
constexpr const char* kInspectSchema =
    "SELECT (SELECT count(*) FROM sqlite_master WHERE type='table'"
    " AND name IN ('registry_keys','registry_values')),"
    " (SELECT count(*) FROM sqlite_master)";

// Run inside a write transaction; harmless when another process laid the store out first.
constexpr const char* kCreateSchema =
    "CREATE TABLE IF NOT EXISTS registry_keys("
    " path TEXT NOT NULL COLLATE NOCASE PRIMARY KEY"
    ") WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS registry_values("
    " key TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data,"
    " PRIMARY KEY(key, name)"
    ") WITHOUT ROWID;"
    "PRAGMA user_version=1";

// Taken before the first read of a write, so that a write never has to upgrade a read
// snapshot (which would fail at once instead of waiting for the other writer).
constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

// Counts the commits of other connections to the store; unchanged by this connection's own.
constexpr const char* kDataVersion = "PRAGMA data_version";

// The prepared statements; each is prepared once per connection.
enum class Statement
{
    KeyExists,     // ?1 key
    InsertKey,     // ?1 key; nothing when it is there
    SelectValue,   // ?1 key, ?2 name -> type, data
    UpsertValue,   // ?1 key, ?2 name, ?3 type, ?4 data; keeps the name's first spelling
    DeleteValue,   // ?1 key, ?2 name
    SelectValues,  // ?1 key -> name, type, data, ordered by name
    Count
};

constexpr const char* kStatements[] = {
    "SELECT 1 FROM registry_keys WHERE path=?1",
    "INSERT OR IGNORE INTO registry_keys(path) VALUES(?1)",
    "SELECT type, data FROM registry_values WHERE key=?1 AND name=?2",
    "INSERT INTO registry_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)"
    " ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, data=excluded.data",
    "DELETE FROM registry_values WHERE key=?1 AND name=?2",
    "SELECT name, type, data FROM registry_values WHERE key=?1 ORDER BY name",
};
static_assert(sizeof(kStatements) / sizeof(kStatements[0]) == static_cast<int>(Statement::Count),
              "one text per statement");

}  // namespace RegistrySql
