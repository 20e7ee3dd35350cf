#pragma once
// The connection a local table class keeps to the application's database file: opened on first use,
// with the class's tables created then.
//
// Threads: the table classes are called from several queues (the meeting bridge's, the uploader's,
// the main thread); each statement runs with mLock held, so one connection serves them one at a time.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Model/ModelExport.h"

struct sqlite3;

class MEETINGMODEL_EXPORT LocalDatabase {
public:
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

protected:
    // On the cache folder's file of the current environment when path is empty.
    explicit LocalDatabase(std::string path = {});
    ~LocalDatabase();

    // The connection, opened on the first call with the CREATE statements run; null when the file
    // cannot be opened (not tried again). Callers hold mLock.
    sqlite3* connection(const std::vector<std::string>& creates);

    std::mutex mLock;

private:
    std::string mPath;
    bool mTried = false;
    struct Closer {
        void operator()(sqlite3* connection) const;
    };
    std::unique_ptr<sqlite3, Closer> mDb;
};
