#pragma once
// Small RAII pieces over SQLite shared by the local tables: the connection, prepared statements
// with bound values, and the path of the application's database file.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace sqlitesupport {

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

using Value = std::variant<std::int64_t, std::string>;

// The cache folder's database file of the current environment; empty when the folder cannot be made.
std::string databasePath();

// Opens (creating) the file with WAL journaling and a generous busy time-out, so that the several
// connections to one file wait for each other instead of failing. Null when it cannot be opened.
Connection open(const std::string& path);

// The application's database for one set of tables: opens path (the environment's file when path is
// empty; path is set to the file used) and runs the CREATE statements. Null when the file cannot be
// opened; a failed CREATE is logged and the connection still returned.
Connection openWithTables(std::string& path, const std::vector<std::string>& creates);

// Prepares sql and binds the values in order; null on failure.
Statement prepare(sqlite3* db, const char* sql, const std::vector<Value>& values);

// Runs a statement that returns no rows; true when it completed.
bool exec(sqlite3* db, const char* sql, const std::vector<Value>& values = {});

std::string columnText(sqlite3_stmt* s, int column);

}  // namespace sqlitesupport
