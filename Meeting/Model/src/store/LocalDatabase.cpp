/*
 * Opens the SQLite file on the first request and keeps the outcome, so later calls return the same
 * handle, or null, without another try.
 */
#include "Model/store/LocalDatabase.h"

#include <sqlite3.h>

#include "store/SqliteSupport.h"

LocalDatabase::LocalDatabase(std::string path) : mPath(std::move(path)) {}
LocalDatabase::~LocalDatabase() = default;

void LocalDatabase::Closer::operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }

sqlite3* LocalDatabase::connection(const std::vector<std::string>& creates) {
    if (mTried) return mDb.get();
    mTried = true;
    mDb.reset(sqlitesupport::openWithTables(mPath, creates).release());
    return mDb.get();
}
