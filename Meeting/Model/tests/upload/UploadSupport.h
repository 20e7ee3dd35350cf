#pragma once
// Fixture of the recording-upload tests: the cloud stand-in (credentials and object store), private
// user folders, a logged-in user, and uploaders on a table file of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../ModelTestSupport.h"
#include "Model/upload/OSSUploadDB.h"
#include "Model/upload/OSSUploader.h"
#include "Model/store/TovUserInfoManager.h"
#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/ObjectStorageService.h"

namespace uploadtest {

inline constexpr const char* kToken = "user-token-1";

// Ten bytes per write, numbered, so that every part of 601 writes has the same length.
inline std::string writeNo(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "%09d\n", i);
    return b;
}

inline std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

class UploadFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start({}, &error)) << error;
        env.push_back(std::make_unique<nvtest::ScopedEnv>("CANTORADESK_EXTRA_CA_FILE", server.caFile()));
        env.push_back(std::make_unique<nvtest::ScopedEnv>("CANTORADESK_HOST_PRORELEASE", "127.0.0.1:" + std::to_string(server.httpsPort())));
        env.push_back(std::make_unique<nvtest::ScopedEnv>(OSSUploader::ENDPOINT_ENV, server.httpsBase()));
        ASSERT_TRUE(TovUserInfoManager::saveUserInfo(nlohmann::json{{"QOLA-VESK-AUTH", kToken}, {"userId", 7}}));
        oss().setUserToken(kToken);
    }

    ObjectStorageService& oss() { return server.objectStorage(); }

    // Uploaders live to the end of the process: work they queued may still refer to them.
    OSSUploader& makeUploader() {
        static std::vector<std::pair<std::shared_ptr<OSSUploadDB>, std::unique_ptr<OSSUploader>>> keep;
        keep.emplace_back(db, std::make_unique<OSSUploader>(*db));
        mine.push_back(keep.back().second.get());
        return *keep.back().second;
    }

    // The queued work of this test's uploaders has run.
    void TearDown() override {
        for (OSSUploader* u : mine) drained(*u);
    }

    // Returns once the work the uploader queued so far has run (the main loop turns meanwhile).
    static void drained(OSSUploader& u) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            u.drain();
            done = true;
        });
        nvtest::runUntil([&] { return done.load(); }, std::chrono::seconds(60));
        t.join();
    }

    // create, and wait for the first credentials.
    OSSUploader& createdUploader() {
        OSSUploader& u = makeUploader();
        u.create();
        EXPECT_TRUE(nvtest::runUntil([&] { return u.expiration() > 0; }));
        return u;
    }

    // Feeds writes [from, to) and gives back their bytes.
    static std::string feed(OSSUploader& u, int from, int to) {
        std::string all;
        for (int i = from; i < to; ++i) {
            all += writeNo(i);
            u.feedData(writeNo(i));
        }
        return all;
    }

    // stop, and the completion's flag once it came (nullopt when it did not within 10 s).
    static std::optional<bool> stopAndWait(OSSUploader& u) {
        auto result = std::make_shared<std::optional<bool>>();
        auto calls = std::make_shared<int>(0);
        u.stop([result, calls](bool ok) {
            ++*calls;
            *result = ok;
        });
        nvtest::runUntil([&] { return result->has_value(); });
        nvtest::spinFor(std::chrono::milliseconds(50));
        EXPECT_LE(*calls, 1);
        return *result;
    }

    modeltest::StoreFixture store;
    nvtest::TempDir dir;
    std::shared_ptr<OSSUploadDB> db = std::make_shared<OSSUploadDB>(dir.file("meeting.db"));
    std::vector<OSSUploader*> mine;
    CloudServer server;
    std::vector<std::unique_ptr<nvtest::ScopedEnv>> env;
};

}  // namespace uploadtest
