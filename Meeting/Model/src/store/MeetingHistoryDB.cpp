/*
 * Keeps meeting records in the SQLite table History and their user tokens in the secure store.
 * insert cuts the token out of the user text before writing the row, the queries put it back into
 * what they return, and the deletes drop it once the row is gone. mLock covers the work on the
 * shared connection, and the secure store is called outside it. migrate works apart from this, on
 * a connection of its own, and applies each version in one transaction.
 */
#include "Model/store/MeetingHistoryDB.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <functional>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "Model/cloud/EnvConfig.h"
#include "Model/store/SecureStore.h"
#include "NvCommonLib/FileUtils.h"
#include "NvCommonLib/NvLog.h"
#include "store/SqliteSupport.h"

namespace ss = sqlitesupport;

namespace {

constexpr const char* TOKEN_KEY = "QOLA-VESK-AUTH";

// The user text without its token, and the token (empty when the text holds none).
std::pair<std::string, std::string> splitToken(const std::string& userInfo) {
    // Parsing without exceptions turns bad text into a value that is no object, so such text comes
    // back unchanged. The ordered type keeps the other members in their order when the rest is
    // written out again.
    auto json = nlohmann::ordered_json::parse(userInfo, nullptr, false);
    if (!json.is_object() || !json.contains(TOKEN_KEY) || !json[TOKEN_KEY].is_string()) return {userInfo, {}};
    std::string token = json[TOKEN_KEY].get<std::string>();
    json.erase(TOKEN_KEY);
    return {json.dump(), token};
}

std::string joinToken(const std::string& stored, const std::string& recordId) {
    auto json = nlohmann::ordered_json::parse(stored, nullptr, false);
    // A token member still in the row is one that splitToken left because it was not a string; it
    // is not overwritten.
    if (!json.is_object() || json.contains(TOKEN_KEY)) return stored;
    const auto token = SecureStore::load(MeetingHistoryDB::tokenAccount(recordId));
    if (!token) return stored;
    json[TOKEN_KEY] = *token;
    return json.dump();
}

// "<digits>[_<name>].sql": the version, or nothing for other names.
std::optional<std::uint64_t> scriptVersion(const std::string& file) {
    const std::string ext = ".sql";
    if (file.size() <= ext.size() || file.compare(file.size() - ext.size(), ext.size(), ext) != 0) return std::nullopt;
    const std::string stem = file.substr(0, file.size() - ext.size());
    std::size_t digits = 0;
    while (digits < stem.size() && std::isdigit(static_cast<unsigned char>(stem[digits]))) ++digits;
    // Eighteen digits are at most 999999999999999999, which fits the signed 64-bit column the
    // version is stored in and keeps stoull from overflowing.
    if (digits == 0 || digits > 18) return std::nullopt;
    if (digits < stem.size()) {
        // "12.sql" and "12_add-col.sql" give 12 and "007.sql" gives 7; "12_.sql", "12_a_.sql" and
        // "12a.sql" are refused.
        if (stem[digits] != '_' || digits + 1 == stem.size() || stem.back() == '_') return std::nullopt;
        for (std::size_t i = digits + 1; i < stem.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(stem[i]);
            if (!(std::isalnum(c) || c == '_' || c == '-' || std::isspace(c))) return std::nullopt;
        }
    }
    return std::stoull(stem.substr(0, digits));
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

MeetingInfo MeetingInfo::initWithRecordId(std::string recordId, std::string objectId, std::string userInfo, std::int64_t duration,
                                          std::int64_t fileSize) {
    return {std::move(recordId), std::move(objectId), std::move(userInfo), duration, fileSize};
}

std::string MeetingInfo::toJson() const {
    nlohmann::ordered_json j;
    j["recordId"] = recordId;
    j["objectId"] = objectId;
    j["duration"] = duration;
    return j.dump();
}

std::string MeetingInfo::description() const {
    // The user text is printed without its token member.
    return "{recordId:" + recordId + ", objectId:" + objectId + ", userInfo:" + splitToken(userInfo).first +
           ", duration:" + std::to_string(duration) + ", fileSize:" + std::to_string(fileSize) + "}";
}

TovDBMigrationManager TovDBMigrationManager::initWithName(std::string name, std::uint64_t version, std::vector<std::string> updateArray) {
    TovDBMigrationManager m;
    m.myName = std::move(name);
    m.myVersion = version;
    m.updateArray = std::move(updateArray);
    return m;
}

bool TovDBMigrationManager::migrateDatabase(sqlite3* database, std::string*) const {
    for (const auto& sql : updateArray) sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr);
    return true;
}

MeetingHistoryDB& MeetingHistoryDB::sharedInstance() {
    static MeetingHistoryDB* instance = [] {
        static MeetingHistoryDB shared;
        return &shared;
    }();
    return *instance;
}

MeetingHistoryDB::MeetingHistoryDB() = default;
MeetingHistoryDB::MeetingHistoryDB(std::string path) : LocalDatabase(std::move(path)) {}
MeetingHistoryDB::~MeetingHistoryDB() = default;

// Saving, loading and removing must agree on this name. RECORDID is not unique in the table, so
// rows with the same id share one token.
std::string MeetingHistoryDB::tokenAccount(const std::string& recordId) { return "history." + recordId; }

// The caller holds mLock, since connection keeps its state without a lock. The name is pasted into
// the SQL because SQLite cannot bind identifiers. Only the first call gets to create its table.
sqlite3* MeetingHistoryDB::dynamicTable(const std::string& tableName) {
    return connection({"CREATE TABLE IF NOT EXISTS " + tableName +
                       " (_ID INTEGER PRIMARY KEY AUTOINCREMENT, RECORDID VARCHAR(50) NOT NULL, OBJECTID VARCHAR(2048) "
                       "NOT NULL, DURATION INTEGER DEFAULT 0, FILESIZE INTEGER DEFAULT 0, USERINFO VARCHAR(1024) NOT NULL)"});
}

sqlite3* MeetingHistoryDB::user() {
    std::lock_guard<std::mutex> lock(mLock);
    return dynamicTable("History");
}

bool MeetingHistoryDB::insert(const MeetingInfo& info) {
    static const char* sql = "INSERT INTO History (RECORDID, OBJECTID, DURATION, FILESIZE, USERINFO) VALUES (?, ?, ?, ?, ?)";
    const auto [stored, token] = splitToken(info.userInfo);
    // The token goes in before the row, so a query that finds the row can already find its token.
    // A failed save does not stop the insert.
    if (!token.empty() && !SecureStore::save(tokenAccount(info.recordId), token)) {
        NvLog::e("MeetingHistoryDB: the user's token could not be kept; the row is stored without it");
    }
    std::lock_guard<std::mutex> lock(mLock);
    const bool done = ss::exec(dynamicTable("History"), sql, {info.recordId, info.objectId, info.duration, info.fileSize, stored});
    if (done) {
        NvLog::i("单个数据提交完成");
    } else {
        // The logged SQL holds placeholders, not the record's values.
        NvLog::e(std::string("单个数据提交失败!!! ") + sql);
    }
    return done;
}

bool MeetingHistoryDB::_delete(const MeetingInfo& info) {
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        done = ss::exec(dynamicTable("History"), "DELETE FROM History WHERE RECORDID = ?", {info.recordId});
    }
    if (done) {
        // Removed only after the row is gone: when the DELETE fails, the row that stays can still
        // be joined with its token.
        SecureStore::remove(tokenAccount(info.recordId));
        NvLog::i("单个删除完成");
    } else {
        NvLog::e("单个删除失败!!!");
    }
    return done;
}

bool MeetingHistoryDB::deleteAll() {
    std::vector<std::string> ids;
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        sqlite3* c = dynamicTable("History");
        // The ids have to be read before the DELETE, as nothing else lists the tokens to remove.
        // Both run under one lock, so another thread's insert through this object cannot add a row
        // in between whose token would be left behind.
        auto s = ss::prepare(c, "SELECT DISTINCT RECORDID FROM History", {});
        while (s && sqlite3_step(s.get()) == SQLITE_ROW) ids.push_back(ss::columnText(s.get(), 0));
        done = ss::exec(c, "DELETE FROM History");
    }
    if (done) {
        for (const auto& id : ids) SecureStore::remove(tokenAccount(id));
        NvLog::i("批量删除完成");
    } else {
        NvLog::e("批量删除失败!!!");
    }
    return done;
}

std::vector<MeetingInfo> MeetingHistoryDB::select(const char* sql, const std::string* recordId, bool firstOnly) {
    std::vector<MeetingInfo> rows;
    {
        std::lock_guard<std::mutex> lock(mLock);
        std::vector<ss::Value> values;
        if (recordId) values.emplace_back(*recordId);
        auto s = ss::prepare(dynamicTable("History"), sql, values);
        while (s && sqlite3_step(s.get()) == SQLITE_ROW) {
            // Relies on the column order of both queries: id, object, duration, size, user text.
            // The text is column 4 but the third member of MeetingInfo.
            rows.push_back({ss::columnText(s.get(), 0), ss::columnText(s.get(), 1), ss::columnText(s.get(), 4),
                            sqlite3_column_int64(s.get(), 2), sqlite3_column_int64(s.get(), 3)});
            if (firstOnly) break;
        }
    }
    // The secure store is asked outside the lock: it may take a while.
    for (auto& row : rows) row.userInfo = joinToken(row.userInfo, row.recordId);
    return rows;
}

std::vector<MeetingInfo> MeetingHistoryDB::queryAll() {
    return select("SELECT RECORDID, OBJECTID, DURATION, FILESIZE, USERINFO FROM History ORDER BY _ID", nullptr, false);
}

std::optional<MeetingInfo> MeetingHistoryDB::queryById(const std::string& recordId) {
    // Where an id occurs more than once, the lowest _ID, the earliest inserted row, is returned.
    auto rows = select("SELECT RECORDID, OBJECTID, DURATION, FILESIZE, USERINFO FROM History WHERE RECORDID = ? ORDER BY _ID",
                       &recordId, true);
    if (rows.empty()) return std::nullopt;
    return rows.front();
}

bool MeetingHistoryDB::migrate(const std::string& path, const std::string& scriptsDir) {
    ss::Connection c = ss::open(path);
    if (!c || !ss::exec(c.get(), "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER UNIQUE NOT NULL)")) return false;
    // Version -> what runs for it: the program's own migration and the bundle's scripts.
    std::multimap<std::uint64_t, std::function<bool()>> migrations;
    const TovDBMigrationManager own;
    migrations.emplace(own.version(), [&c, &own] { return own.migrateDatabase(c.get(), nullptr); });
    std::error_code ec;
    // A missing folder sets ec and the loop does not start, which leaves the program's own
    // migration alone.
    for (std::filesystem::directory_iterator it(scriptsDir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto version = scriptVersion(it->path().filename().string());
        if (!version || !it->is_regular_file(ec)) continue;
        const std::string file = it->path().string();
        // The path is captured by value because the iterator moves on. The script is read only if
        // its version is still due.
        migrations.emplace(*version, [&c, file] {
            const std::string sql = readAll(file);
            return sqlite3_exec(c.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        });
    }
    std::set<std::uint64_t> applied;
    auto s = ss::prepare(c.get(), "SELECT version FROM schema_migrations", {});
    while (s && sqlite3_step(s.get()) == SQLITE_ROW) applied.insert(static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0)));
    s.reset();
    // upper_bound jumps over the entries sharing a version: with 1, 2, 2, 3 the loop body runs for
    // 1, 2 and 3.
    for (auto it = migrations.begin(); it != migrations.end(); it = migrations.upper_bound(it->first)) {
        const std::uint64_t version = it->first;
        if (applied.count(version)) continue;
        // IMMEDIATE takes the write lock at the start, so no other connection can write halfway
        // through. SQLite does not nest transactions, so a script must not contain its own BEGIN
        // or COMMIT.
        bool ok = ss::exec(c.get(), "BEGIN IMMEDIATE");
        // Equal keys keep their insertion order, so the program's own migration runs before a
        // script of the same version.
        for (auto [first, last] = migrations.equal_range(version); ok && first != last; ++first) ok = first->second();
        // The version is recorded in the same transaction as its changes, so either both last or
        // neither does.
        ok = ok && ss::exec(c.get(), "INSERT INTO schema_migrations (version) VALUES (?)", {static_cast<std::int64_t>(version)}) &&
             ss::exec(c.get(), "COMMIT");
        if (!ok) {
            // Versions committed earlier stay: if 3 fails after 1 and 2, the next run begins again
            // with 3.
            ss::exec(c.get(), "ROLLBACK");
            return false;
        }
    }
    return true;
}

bool MeetingHistoryDB::MigrationDataBaseVersion() {
    const std::string path = FileUtils::userDataHome() + "/Qola/" + EnvConfig::getDataBaseName();
    // The resource folder may hold other files too; scriptVersion passes over names that do not
    // fit.
    const bool ok = migrate(path, FileUtils::resourcesDir());
    // A success is no error: only a failed migration is logged at error level.
    if (ok) {
        NvLog::i("database update success1");
    } else {
        NvLog::e("database update success0");
    }
    return ok;
}
