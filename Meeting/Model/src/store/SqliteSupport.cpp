/*
 * Opens a SQLite database, creates its tables and runs statements with bound values. Opening with
 * tables goes through open and exec, and exec in turn relies on prepare to compile and bind.
 * SQLite errors come back as a null handle or false.
 */
#include "store/SqliteSupport.h"

#include "Model/cloud/EnvConfig.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"

namespace sqlitesupport {

std::string databasePath() {
    const auto cache = FileUtils::createCacheDir();
    if (!cache) return {};
    return *cache + "/" + EnvConfig::getDataBaseName();
}

Connection open(const std::string& path) {
    if (path.empty()) return nullptr;
    sqlite3* raw = nullptr;
    // NOMUTEX leaves out the connection's own lock, so two threads must not use one connection at
    // the same time.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands back a handle even when opening fails, so it gets its owner before the
    // result is checked.
    Connection db(raw);
    if (rc != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(db.get(), 10000);
    sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    return db;
}

// An empty path is replaced in the caller's variable. A failed create ends the loop but the open
// connection is still returned.
Connection openWithTables(std::string& path, const std::vector<std::string>& creates) {
    if (path.empty()) path = databasePath();
    Connection db = open(path);
    if (!db) {
        NvLog::e("create meeting db failed!!!");
        return nullptr;
    }
    for (const auto& create : creates) {
        if (!exec(db.get(), create.c_str())) {
            NvLog::e("create table failed!!!");
            break;
        }
    }
    return db;
}

Statement prepare(sqlite3* db, const char* sql, const std::vector<Value>& values) {
    if (!db) return nullptr;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
    Statement s(raw);
    // SQLite numbers parameters from 1. A value beyond the last placeholder fails to bind and
    // gives null; placeholders without a value stay NULL.
    int index = 1;
    for (const auto& v : values) {
        int rc = SQLITE_OK;
        if (const auto* i = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(s.get(), index, *i);
        } else {
            const auto& text = std::get<std::string>(v);
            // SQLITE_TRANSIENT makes SQLite copy the text, so the values may be gone before the
            // statement is stepped.
            rc = sqlite3_bind_text(s.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) return nullptr;
        ++index;
    }
    return s;
}

bool exec(sqlite3* db, const char* sql, const std::vector<Value>& values) {
    Statement s = prepare(db, sql, values);
    if (!s) return false;
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(s.get());
    return rc == SQLITE_DONE;
}

std::string columnText(sqlite3_stmt* s, int column) {
    // The text is fetched before its byte count because fetching may convert the column.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

}  // namespace sqlitesupport
