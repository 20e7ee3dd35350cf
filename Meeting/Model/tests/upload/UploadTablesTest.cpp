// The upload position table, the meeting history table and the schema migration, on real SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "../ModelTestSupport.h"
#include "Model/cloud/EnvConfig.h"
#include "Model/store/MeetingHistoryDB.h"
#include "NvCommonLib/FileUtils.h"
#include "Model/upload/OSSUploadDB.h"
#include "Model/store/SecureStore.h"
#include "nvtest/LogCapture.h"

namespace {

// Runs sql on the file through a connection of its own; the first column of every row.
std::vector<std::string> rows(const std::string& path, const std::string& sql) {
    // A file that can't be opened or SQL that fails isn't reported: the caller then gets an empty
    // list, or the rows collected before the error.
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_exec(
            db, sql.c_str(),
            [](void* data, int, char** values, char**) {
                // SQLite passes a NULL column as a null pointer, from which no std::string may be
                // built, so it is stored as the text NULL.
                static_cast<std::vector<std::string>*>(data)->push_back(values[0] ? values[0] : "NULL");
                return 0;
            },
            &out, nullptr);
    }
    // Outside the if because sqlite3_open usually hands out a handle even when it fails, and that
    // handle must be closed too; closing a null one does nothing.
    sqlite3_close(db);
    return out;
}

class TablesTest : public ::testing::Test {
protected:
    modeltest::StoreFixture store;
    nvtest::TempDir dir;
    // Its initializer calls dir, so it must stay declared after dir.
    std::string path = dir.file("meeting.db");
};

TEST_F(TablesTest, PositionTableRowsByKey) {
    OSSUploadDB db(path);
    // Position 0 alone doesn't tell a missing row from one stored at 0; queryById does, by
    // returning nothing.
    EXPECT_EQ(db.queryPositonById("nokey"), 0);
    EXPECT_FALSE(db.queryById("nokey"));
    // A key holding a quote is bound like any other.
    const std::string key = "a'b\"c; DROP TABLE OSS;--";
    ASSERT_TRUE(db.insert(OSSInfo::initWithObjectId(key, 7)));
    // The key isn't unique: the second insert adds a row instead of replacing the first, and
    // queryPositonById answers from the first, hence 7 and not 9.
    ASSERT_TRUE(db.insert(OSSInfo::initWithObjectId(key, 9)));
    ASSERT_TRUE(db.insert(OSSInfo::initWithObjectId("other", 1)));
    EXPECT_EQ(db.queryPositonById(key), 7);
    // Positions beyond 32 bits come back whole.
    ASSERT_TRUE(db.updateById(key, 5'000'000'000LL));
    const auto all = db.queryAll();
    ASSERT_EQ(all.size(), 3u);
    // The update reached both rows of the key, the one that held 7 and the one that held 9; the
    // delete below likewise takes both, leaving one row of three.
    EXPECT_EQ(all[0].positon, 5'000'000'000LL);
    EXPECT_EQ(all[1].positon, 5'000'000'000LL);
    EXPECT_EQ(all[0].description(), "{objectId:" + key + ", positon:5000000000}");
    ASSERT_TRUE(db._deleteById(key));
    EXPECT_EQ(db.queryAll().size(), 1u);
    ASSERT_TRUE(db.setPartStart("other", "1.mp3", 42));
    EXPECT_EQ(db.queryPartStart("other", "1.mp3"), 42);
    // Clears the part starts along with the positions, so the 42 stored above is gone as well.
    ASSERT_TRUE(db.deleteAll());
    EXPECT_TRUE(db.queryAll().empty());
    EXPECT_FALSE(db.queryPartStart("other", "1.mp3"));
}

TEST_F(TablesTest, FailedWritesAreReported) {
    // SQLite creates a missing file but not missing folders, so this table can never be opened.
    // The constructor doesn't report that; each write returns false and each read gives its empty
    // value.
    OSSUploadDB positions(dir.file("missing/folder/meeting.db"));
    EXPECT_FALSE(positions.insert(OSSInfo::initWithObjectId("k", 0)));
    EXPECT_FALSE(positions.updateById("k", 1));
    EXPECT_FALSE(positions._deleteById("k"));
    EXPECT_EQ(positions.queryPositonById("k"), 0);
    MeetingHistoryDB history(dir.file("missing/folder/meeting.db"));
    EXPECT_FALSE(history.insert(MeetingInfo::initWithRecordId("r", "o", "{}", 1, 1)));
    EXPECT_FALSE(history._delete(MeetingInfo::initWithRecordId("r", "o", "{}", 1, 1)));
    EXPECT_TRUE(history.queryAll().empty());
}

TEST_F(TablesTest, HistoryKeepsTheTokenOutOfTheFile) {
    MeetingHistoryDB db(path);
    const std::string user = R"({"QOLA-VESK-AUTH":"secret-token-1","mobile":"123","userId":77})";
    ASSERT_TRUE(db.insert(MeetingInfo::initWithRecordId("rec'1", "obj1", user, 16'200'000, 1'036'800'000)));
    ASSERT_TRUE(db.insert(MeetingInfo::initWithRecordId("rec2", "obj2", "{}", 6'000'000'000LL, 5'000'000'000LL)));
    // The same record id again adds a third row, with its own duration and size, and leaves the
    // first as it was.
    ASSERT_TRUE(db.insert(MeetingInfo::initWithRecordId("rec'1", "obj1", user, 1, 2)));
    const auto stored = rows(path, "SELECT USERINFO FROM History");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].find("secret-token-1"), std::string::npos);
    // In write-ahead mode the newest commits may so far be only in the -wal file, so searching the
    // main file alone would prove little.
    EXPECT_EQ((nvtest::readFile(path) + nvtest::readFile(path + "-wal")).find("secret-token-1"), std::string::npos);

    const auto all = db.queryAll();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].recordId, "rec'1");
    // Reading puts the token back into the user JSON. Parsed values are compared because key order
    // and spacing may differ from the text inserted.
    EXPECT_EQ(nlohmann::json::parse(all[0].userInfo), nlohmann::json::parse(user));
    EXPECT_EQ(all[0].duration, 16'200'000);
    EXPECT_EQ(all[0].fileSize, 1'036'800'000);
    EXPECT_EQ(all[1].duration, 6'000'000'000LL);
    EXPECT_EQ(all[1].fileSize, 5'000'000'000LL);
    EXPECT_EQ(all[1].userInfo, "{}");
    EXPECT_EQ(db.queryById("rec2")->objectId, "obj2");
    EXPECT_FALSE(db.queryById("none"));

    // The JSON form leaves out the user info, and with it the token, as well as the file size.
    const auto json = nlohmann::json::parse(MeetingInfo::initWithRecordId("r", "o", user, 5000, 9).toJson());
    EXPECT_EQ(json, nlohmann::json::parse(R"({"recordId":"r","objectId":"o","duration":5000})"));

    // One delete removes both rows of the record and its token.
    ASSERT_TRUE(db._delete(all[0]));
    EXPECT_EQ(db.queryAll().size(), 1u);
    EXPECT_FALSE(SecureStore::load(MeetingHistoryDB::tokenAccount("rec'1")));
    ASSERT_TRUE(db.deleteAll());
    EXPECT_TRUE(db.queryAll().empty());
}

TEST_F(TablesTest, MigrationsOnAFreshAndAnOldFile) {
    nvtest::TempDir scripts;
    // Fresh file: the migrations table and version 0.
    ASSERT_TRUE(MeetingHistoryDB::migrate(path, scripts.path()));
    EXPECT_EQ(rows(path, "SELECT version FROM schema_migrations"), std::vector<std::string>{"0"});

    // An old file from an earlier installation: a history row and no migrations table.
    const std::string old = dir.file("old.db");
    {
        MeetingHistoryDB history(old);
        ASSERT_TRUE(history.insert(MeetingInfo::initWithRecordId("kept", "o", "{}", 1, 2)));
    }
    // The version is the number in front of the underscore, or the whole stem as in 2.sql. A
    // number followed by an underscore and no name, as in 3_.sql, is not taken as a migration.
    nvtest::writeFile(scripts.file("1_add_note.sql"), "ALTER TABLE History ADD COLUMN NOTE TEXT;");
    nvtest::writeFile(scripts.file("2.sql"), "CREATE TABLE Two (x INTEGER); INSERT INTO Nowhere VALUES (1);");
    nvtest::writeFile(scripts.file("3_.sql"), "CREATE TABLE NotAMigration (x INTEGER);");
    nvtest::writeFile(scripts.file("notes.txt"), "not sql");
    // Script 1 succeeds and script 2 fails at its INSERT, so the result is false although version
    // 1 stays applied: each script stands or falls by itself.
    EXPECT_FALSE(MeetingHistoryDB::migrate(old, scripts.path()));
    EXPECT_EQ(rows(old, "SELECT version FROM schema_migrations ORDER BY version"), (std::vector<std::string>{"0", "1"}));
    EXPECT_TRUE(rows(old, "SELECT name FROM sqlite_master WHERE name = 'Two'").empty());  // rolled back
    EXPECT_EQ(rows(old, "SELECT RECORDID FROM History"), std::vector<std::string>{"kept"});
    // The failed version is tried again at the next start.
    nvtest::writeFile(scripts.file("2.sql"), "CREATE TABLE Two (x INTEGER);");
    // Only version 2 runs now. Running script 1 again would fail, since the NOTE column already
    // exists.
    EXPECT_TRUE(MeetingHistoryDB::migrate(old, scripts.path()));
    EXPECT_EQ(rows(old, "SELECT version FROM schema_migrations ORDER BY version"), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_TRUE(rows(old, "SELECT name FROM sqlite_master WHERE name = 'NotAMigration'").empty());

    // Without a database and scripts there is nothing to migrate, which counts as success.
    EXPECT_TRUE(TovDBMigrationManager().migrateDatabase(nullptr, nullptr));
}

// A migration that worked is no error: only a failed one is logged at error level.
TEST_F(TablesTest, MigrationOutcomeIsLoggedAtItsLevel) {
    struct Case {
        const char* name;
        const char* script;  // the one migration script
        bool ok;
        // The wording is the same for both outcomes; the level and the last digit (1 worked, 0
        // failed) tell them apart. The literals are split after \x9A because a hex escape swallows
        // every hex digit that follows, including the d of database.
        const char* line;  // the outcome's log line, level included
    } cases[] = {
        {"success", "CREATE TABLE Fine (x INTEGER);", true, "[I]===\xEF\xBC\x9A" "database update success1"},
        {"failure", "INSERT INTO Nowhere VALUES (1);", false, "[E]===\xEF\xBC\x9A" "database update success0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nvtest::TempDir resources;
        nvtest::ScopedEnv env("CANTORADESK_RESOURCES", resources.path());
        nvtest::writeFile(resources.file("1_only.sql"), c.script);
        std::filesystem::create_directories(FileUtils::userDataHome() + "/Qola");
        // Both cases use version 1 on the same database path. If the file of the first case
        // stayed, version 1 would count as applied and the failing script would not run.
        std::filesystem::remove(FileUtils::userDataHome() + "/Qola/" + EnvConfig::getDataBaseName());
        nvtest::LogCapture capture;
        EXPECT_EQ(MeetingHistoryDB::MigrationDataBaseVersion(), c.ok);
        const std::string log = capture.text();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        if (c.ok) {
            EXPECT_EQ(log.find("[E]"), std::string::npos) << log;
        }
    }
}

TEST_F(TablesTest, TwoWritersOnOneFileLoseNothing) {
    OSSUploadDB positions(path);
    MeetingHistoryDB history(path);
    OSSUploadDB secondPositions(path);
    constexpr int kRows = 150;
    // SQLite lets one connection write at a time, so each insert must wait for the lock rather
    // than fail as busy. Two threads share the position table, the third writes the history table
    // in the same file.
    std::thread a([&] {
        for (int i = 0; i < kRows; ++i) EXPECT_TRUE(positions.insert(OSSInfo::initWithObjectId(nvtest::joined("a", i), i)));
    });
    std::thread b([&] {
        for (int i = 0; i < kRows; ++i) EXPECT_TRUE(history.insert(MeetingInfo::initWithRecordId(nvtest::joined("r", i), "o", "{}", i, i)));
    });
    std::thread c([&] {
        for (int i = 0; i < kRows; ++i) EXPECT_TRUE(secondPositions.insert(OSSInfo::initWithObjectId(nvtest::joined("c", i), i)));
    });
    a.join();
    b.join();
    c.join();
    // The prefixes a and c keep the keys of the two position writers apart: 150 rows from each
    // make 300, seen through either connection.
    EXPECT_EQ(positions.queryAll().size(), 2u * kRows);
    EXPECT_EQ(history.queryAll().size(), static_cast<std::size_t>(kRows));
}

}  // namespace
