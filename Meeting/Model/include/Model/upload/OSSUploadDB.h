#pragma once
// The upload position table: for every recording object still being uploaded, the next append
// position the object storage has confirmed (table "OSS" of the application's database file), and
// the start position each part was first sent at (table "OSSPart"), which tells after a crash
// whether the object already holds a part.
//
// One connection per instance, opened at the first operation and kept; statements and the reading
// of rows run under the instance's lock. Values are always bound. Any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "Model/store/LocalDatabase.h"
#include "Model/ModelExport.h"

struct sqlite3;

struct MEETINGMODEL_EXPORT OSSInfo {
    std::string objectId;
    std::int64_t positon = 0;

    static OSSInfo initWithObjectId(std::string objectId, std::int64_t positon) { return {std::move(objectId), positon}; }
    // "{objectId:<key>, positon:<n>}"
    std::string description() const;
};

class MEETINGMODEL_EXPORT OSSUploadDB : private LocalDatabase {
public:
    static OSSUploadDB& sharedInstance();
    // A table on a database file of the caller's choice (the shared instance uses the cache folder's
    // file of the current environment).
    explicit OSSUploadDB(std::string path);
    ~OSSUploadDB();

    // The connection with the tables ensured; null when the file could not be opened.
    sqlite3* user();

    // Writes answer whether the row reached the file.
    bool insert(const OSSInfo& info);
    bool updateById(const std::string& objectId, std::int64_t positon);
    bool _deleteById(const std::string& objectId);
    bool _delete(const OSSInfo& info) { return _deleteById(info.objectId); }
    bool update(const OSSInfo& info) { return updateById(info.objectId, info.positon); }
    bool deleteAll();

    std::optional<OSSInfo> queryById(const std::string& objectId);
    // The first row's position; 0 when the key has none.
    std::int64_t queryPositonById(const std::string& objectId);
    std::vector<OSSInfo> queryAll();

    // The position a part of the object was first sent at.
    bool setPartStart(const std::string& objectId, const std::string& part, std::int64_t start);
    std::optional<std::int64_t> queryPartStart(const std::string& objectId, const std::string& part);
    bool deletePartStart(const std::string& objectId, const std::string& part);
    // The parts of the object that have a start position.
    std::vector<std::string> queryParts(const std::string& objectId);

private:
    OSSUploadDB();
    sqlite3* dynamicTable(const std::string& tableName);
    bool write(const char* sql, const std::vector<std::variant<std::int64_t, std::string>>& values, const char* ok,
               const char* failed);
};
