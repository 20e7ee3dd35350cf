#pragma once
// The meeting history table: finished meetings whose finish report the back end has not accepted yet
// (table "History" of the application's database file), and the start-up schema migration of that file.
//
// The user's access token ("QOLA-VESK-AUTH" of the user text) never goes into the file: it is kept in
// the secure store per record id and put back when rows are read. One connection per instance, opened
// at the first operation and kept; statements and the reading of rows run under the instance's lock;
// values are always bound. Any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Model/store/LocalDatabase.h"
#include "Model/ModelExport.h"

struct sqlite3;

struct MEETINGMODEL_EXPORT MeetingInfo {
    std::string recordId;
    std::string objectId;
    std::string userInfo;
    std::int64_t duration = 0;  // milliseconds
    std::int64_t fileSize = 0;  // bytes

    static MeetingInfo initWithRecordId(std::string recordId, std::string objectId, std::string userInfo, std::int64_t duration,
                                        std::int64_t fileSize);
    // {"recordId":..., "objectId":..., "duration":...}
    std::string toJson() const;
    // "{recordId:%@, objectId:%@, userInfo:%@, duration:%d, fileSize:%d}" (the user text without its token).
    std::string description() const;
};

// A migration object of the program's own: statements run in order, their results ignored.
class MEETINGMODEL_EXPORT TovDBMigrationManager {
public:
    TovDBMigrationManager() = default;
    static TovDBMigrationManager initWithName(std::string name, std::uint64_t version, std::vector<std::string> updateArray);
    const std::string& name() const { return myName; }
    std::uint64_t version() const { return myVersion; }
    // Always true; the error is never set.
    bool migrateDatabase(sqlite3* database, std::string* error) const;

    std::string myName;
    std::uint64_t myVersion = 0;
    std::vector<std::string> updateArray;
};

class MEETINGMODEL_EXPORT MeetingHistoryDB : private LocalDatabase {
public:
    static MeetingHistoryDB& sharedInstance();
    // A table on a database file of the caller's choice.
    explicit MeetingHistoryDB(std::string path);
    ~MeetingHistoryDB();

    sqlite3* user();

    // Writes answer whether the rows reached the file.
    bool insert(const MeetingInfo& info);
    bool _delete(const MeetingInfo& info);
    bool deleteAll();
    std::vector<MeetingInfo> queryAll();
    std::optional<MeetingInfo> queryById(const std::string& recordId);
    void batchInsert(const std::vector<MeetingInfo>&) {}
    void update(const MeetingInfo&) {}

    // Brings the schema of the current environment's database file up to date: the bundle's
    // migration scripts ("<version>[_<name>].sql" in the resources folder) and the program's own
    // migration, each pending version in a transaction of its own. True when all were applied.
    static bool MigrationDataBaseVersion();
    // The same on a file and scripts folder of the caller's choice.
    static bool migrate(const std::string& path, const std::string& scriptsDir);

    // The secure-store item that keeps a record's token.
    static std::string tokenAccount(const std::string& recordId);

private:
    MeetingHistoryDB();
    sqlite3* dynamicTable(const std::string& tableName);
    std::vector<MeetingInfo> select(const char* sql, const std::string* recordId, bool firstOnly);
};
