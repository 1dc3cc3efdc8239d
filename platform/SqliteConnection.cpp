/*
 * Wraps one SQLite connection so that failures surface as StoreError and cleanup happens in
 * destructors. CStatementUse borrows a cached statement, is bound and stepped, and hands it back
 * reset, while CWriteTransaction brackets writes and undoes them if Commit did not succeed.
 * Statements stay prepared in SqliteConnection until Close, which must come after their last use.
 */
#include "platform/SqliteConnection.h"

using RegistrySql::Statement;

// Compares with primary codes, as StoreError carries them; an extended code such as 517
// (SQLITE_BUSY_SNAPSHOT) has to be cut to its low byte, 5, first.
bool IsBusy(int code)
{
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

void SqliteConnection::Close()
{
    // sqlite3_close refuses with SQLITE_BUSY while a statement is not finalised, so the statements
    // go first; finalising null does nothing.
    for (sqlite3_stmt*& statement : statements)
    {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    sqlite3_finalize(dataVersionStatement);
    dataVersionStatement = nullptr;
    sqlite3_close(db);
    db = nullptr;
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

std::string ColumnText(sqlite3_stmt* statement, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    // The byte count is asked after the text, since fetching the text may convert the value; it
    // also keeps embedded NULs.
    return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                           : std::string();
}

sqlite3_int64 DataVersion(SqliteConnection& connection)
{
    if (connection.dataVersionStatement == nullptr)
    {
        const int rc = sqlite3_prepare_v3(connection.db, RegistrySql::kDataVersion, -1, SQLITE_PREPARE_PERSISTENT,
                                          &connection.dataVersionStatement, nullptr);
        if (rc != SQLITE_OK)
            throw StoreError{rc & 0xff, sqlite3_errmsg(connection.db)};
    }
    sqlite3_stmt* statement = connection.dataVersionStatement;
    const int rc = sqlite3_step(statement);
    const sqlite3_int64 version = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    // The reset ends the read, so the statement holds no lock between calls; the version was taken
    // out before it.
    sqlite3_reset(statement);
    if (rc != SQLITE_ROW)
        throw StoreError{rc & 0xff, sqlite3_errmsg(connection.db)};
    return version;
}

CStatementUse::CStatementUse(SqliteConnection& connection, Statement which) : m_objConnection(connection)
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

CStatementUse::~CStatementUse()
{
    sqlite3_reset(m_pStatement);
    // Bound text is not copied, so its pointers must not outlast this use.
    sqlite3_clear_bindings(m_pStatement);
}

CStatementUse& CStatementUse::Bind(int index, const std::string& text)
{
    sqlite3_bind_text(m_pStatement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    return *this;
}

CStatementUse& CStatementUse::Bind(int index, sqlite3_int64 number)
{
    sqlite3_bind_int64(m_pStatement, index, number);
    return *this;
}

bool CStatementUse::Step()
{
    const int rc = sqlite3_step(m_pStatement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw StoreError{rc & 0xff, sqlite3_errmsg(m_objConnection.db)};
}

CWriteTransaction::CWriteTransaction(sqlite3* db) : m_pDb(db)
{
    Exec(db, RegistrySql::kBeginWrite);
}

CWriteTransaction::~CWriteTransaction()
{
    // After some errors SQLite rolls back by itself and is in autocommit mode again; a second
    // rollback would then only fail.
    if (!m_bCommitted && sqlite3_get_autocommit(m_pDb) == 0)
        sqlite3_exec(m_pDb, RegistrySql::kRollback, nullptr, nullptr, nullptr);
}

void CWriteTransaction::Commit()
{
    Exec(m_pDb, RegistrySql::kCommit);
    m_bCommitted = true;
}
