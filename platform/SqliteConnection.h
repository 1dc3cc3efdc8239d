#pragma once
#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <string>

#include "platform/RegistrySql.h"

// The SQLite side of the registry store: one connection with its prepared statements, and the
// small helpers every access uses. Failures are thrown as StoreError and turned into a
// Poco::Exception naming the key at the access boundary.

struct StoreError
{
    int code;  // SQLite primary result code
    std::string message;
};

// Another connection holds the lock: worth waiting for, not a reason to reopen.
bool IsBusy(int code);

// A connection and the statements prepared on it, each prepared on first use.
struct SqliteConnection
{
    sqlite3* db = nullptr;
    std::array<sqlite3_stmt*, static_cast<std::size_t>(RegistrySql::Statement::Count)> statements{};
    sqlite3_stmt* dataVersionStatement = nullptr;

    // Finalises the statements and closes the database; the object is empty afterwards.
    void Close();
};

// Runs SQL without results; raises StoreError on failure.
void Exec(sqlite3* db, const char* sql);

// The text of a column, empty for NULL; may hold NUL bytes.
std::string ColumnText(sqlite3_stmt* statement, int column);

// The store's data version, from this connection's view: it counts the commits of other
// connections and stays the same through this connection's own.
sqlite3_int64 DataVersion(SqliteConnection& connection);

// Uses one prepared statement and leaves it reset, whatever happens.
class CStatementUse
{
public:
    CStatementUse(SqliteConnection& connection, RegistrySql::Statement which);
    ~CStatementUse();
    CStatementUse(const CStatementUse&) = delete;
    CStatementUse& operator=(const CStatementUse&) = delete;

    // Binds text without copying: it must outlive the statement's use.
    CStatementUse& Bind(int index, const std::string& text);
    CStatementUse& Bind(int index, sqlite3_int64 number);
    // True for a row, false when done; raises StoreError on failure.
    bool Step();
    sqlite3_stmt* operator*() const { return m_pStatement; }

private:
    SqliteConnection& m_objConnection;
    sqlite3_stmt* m_pStatement = nullptr;
};

// A write as one transaction, begun at once; rolled back unless committed.
class CWriteTransaction
{
public:
    explicit CWriteTransaction(sqlite3* db);
    ~CWriteTransaction();
    CWriteTransaction(const CWriteTransaction&) = delete;
    CWriteTransaction& operator=(const CWriteTransaction&) = delete;
    // Raises StoreError when the commit fails; the destructor then rolls back.
    void Commit();

private:
    sqlite3* m_pDb;
    bool m_bCommitted = false;
};
