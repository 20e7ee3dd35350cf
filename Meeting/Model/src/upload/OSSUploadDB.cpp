/*
 * Remembers in SQLite how far the upload of an object has come. Table OSS holds the append
 * position by object id, and OSSPart holds the position at which a single part file was first
 * sent. The methods that touch the tables take mLock and get their connection through
 * dynamicTable, which names the CREATE statements for both tables. Because mLock is not recursive,
 * none of them may be called with it held; queryPositonById therefore leaves the locking to
 * queryById.
 */
#include "Model/upload/OSSUploadDB.h"

#include <sqlite3.h>

#include "NvCommonLib/NvLog.h"
#include "store/SqliteSupport.h"

namespace ss = sqlitesupport;

std::string OSSInfo::description() const { return "{objectId:" + objectId + ", positon:" + std::to_string(positon) + "}"; }

OSSUploadDB& OSSUploadDB::sharedInstance() {
    static OSSUploadDB* instance = [] {
        static OSSUploadDB shared;
        return &shared;
    }();
    return *instance;
}

OSSUploadDB::OSSUploadDB() = default;
OSSUploadDB::OSSUploadDB(std::string path) : LocalDatabase(std::move(path)) {}
OSSUploadDB::~OSSUploadDB() = default;

// Call with mLock held. OBJECTID is not unique in OSS, so an object can have several rows, whereas
// the primary key of OSSPart allows one start for an object and part.
sqlite3* OSSUploadDB::dynamicTable(const std::string& tableName) {
    return connection({"CREATE TABLE IF NOT EXISTS " + tableName +
                           " (_ID INTEGER PRIMARY KEY AUTOINCREMENT, OBJECTID VARCHAR(50) NOT NULL, POSITION INTEGER DEFAULT 0)",
                       "CREATE TABLE IF NOT EXISTS OSSPart (OBJECTID VARCHAR(50) NOT NULL, PART VARCHAR(64) NOT NULL, "
                       "START INTEGER NOT NULL, PRIMARY KEY (OBJECTID, PART))"});
}

sqlite3* OSSUploadDB::user() {
    std::lock_guard<std::mutex> lock(mLock);
    return dynamicTable("OSS");
}

// Takes mLock itself. A null ok means that success is not logged.
bool OSSUploadDB::write(const char* sql, const std::vector<std::variant<std::int64_t, std::string>>& values, const char* ok,
                        const char* failed) {
    std::lock_guard<std::mutex> lock(mLock);
    const bool done = ss::exec(dynamicTable("OSS"), sql, values);
    if (done) {
        if (ok) NvLog::i(ok);
    } else {
        NvLog::e(std::string(failed));
    }
    return done;
}

// Adds a row even when the object already has one; queryById then still returns the older row.
bool OSSUploadDB::insert(const OSSInfo& info) {
    static const char* sql = "INSERT INTO OSS (OBJECTID, POSITION) VALUES (?, ?)";
    return write(sql, {info.objectId, info.positon}, "单个数据提交完成", (std::string("单个数据提交失败!!! ") + sql).c_str());
}

// Sets the position in all rows of the object. When no row matches, the statement still completes
// and the result is true.
bool OSSUploadDB::updateById(const std::string& objectId, std::int64_t positon) {
    return write("UPDATE OSS SET POSITION = ? WHERE OBJECTID = ?", {positon, objectId}, "单个更新完成", "单个更新失败!!!");
}

bool OSSUploadDB::_deleteById(const std::string& objectId) {
    std::lock_guard<std::mutex> lock(mLock);
    sqlite3* c = dynamicTable("OSS");
    // The second DELETE runs when the first has completed. There is no transaction around them, so
    // false can also mean that the OSS rows are gone and the part starts remain.
    const bool done = ss::exec(c, "DELETE FROM OSS WHERE OBJECTID = ?", {objectId}) &&
                      ss::exec(c, "DELETE FROM OSSPart WHERE OBJECTID = ?", {objectId});
    if (done) {
        NvLog::i("单个删除完成");
    } else {
        NvLog::e("单个删除失败!!!");
    }
    return done;
}

bool OSSUploadDB::deleteAll() {
    std::lock_guard<std::mutex> lock(mLock);
    sqlite3* c = dynamicTable("OSS");
    const bool done = ss::exec(c, "DELETE FROM OSS") && ss::exec(c, "DELETE FROM OSSPart");
    if (done) {
        NvLog::i("批量删除完成");
    } else {
        NvLog::e("批量删除失败!!!");
    }
    return done;
}

// The row with the lowest _ID wins. With rows 5000 and then 0 for one object the result is 5000,
// so a row inserted by a new run does not hide the position reached earlier.
std::optional<OSSInfo> OSSUploadDB::queryById(const std::string& objectId) {
    std::lock_guard<std::mutex> lock(mLock);
    auto s = ss::prepare(dynamicTable("OSS"), "SELECT OBJECTID, POSITION FROM OSS WHERE OBJECTID = ? ORDER BY _ID", {objectId});
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return OSSInfo{ss::columnText(s.get(), 0), sqlite3_column_int64(s.get(), 1)};
}

std::int64_t OSSUploadDB::queryPositonById(const std::string& objectId) {
    const auto info = queryById(objectId);
    // An unknown object reads as 0, the position at which a new object begins.
    return info ? info->positon : 0;
}

std::vector<OSSInfo> OSSUploadDB::queryAll() {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<OSSInfo> rows;
    auto s = ss::prepare(dynamicTable("OSS"), "SELECT OBJECTID, POSITION FROM OSS ORDER BY _ID", {});
    while (s && sqlite3_step(s.get()) == SQLITE_ROW) rows.push_back({ss::columnText(s.get(), 0), sqlite3_column_int64(s.get(), 1)});
    return rows;
}

bool OSSUploadDB::setPartStart(const std::string& objectId, const std::string& part, std::int64_t start) {
    // REPLACE overwrites the start already recorded for this object and part.
    return write("INSERT OR REPLACE INTO OSSPart (OBJECTID, PART, START) VALUES (?, ?, ?)", {objectId, part, start}, nullptr,
                 "OSSUploadDB: part start not stored");
}

std::optional<std::int64_t> OSSUploadDB::queryPartStart(const std::string& objectId, const std::string& part) {
    std::lock_guard<std::mutex> lock(mLock);
    auto s = ss::prepare(dynamicTable("OSS"), "SELECT START FROM OSSPart WHERE OBJECTID = ? AND PART = ?", {objectId, part});
    // Nullopt says that no start was recorded, which differs from a recorded start of 0.
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(s.get(), 0);
}

bool OSSUploadDB::deletePartStart(const std::string& objectId, const std::string& part) {
    return write("DELETE FROM OSSPart WHERE OBJECTID = ? AND PART = ?", {objectId, part}, nullptr,
                 "OSSUploadDB: part start not deleted");
}

std::vector<std::string> OSSUploadDB::queryParts(const std::string& objectId) {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<std::string> parts;
    // The order of the names is unspecified, and a failed prepare gives an empty list.
    auto s = ss::prepare(dynamicTable("OSS"), "SELECT PART FROM OSSPart WHERE OBJECTID = ?", {objectId});
    while (s && sqlite3_step(s.get()) == SQLITE_ROW) parts.push_back(ss::columnText(s.get(), 0));
    return parts;
}
