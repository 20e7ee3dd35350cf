#include <gio/gio.h>
#include <gtest/gtest.h>

#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/SpeechService.h"
#include "NvCommonLib/JsonUtils.h"
#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvNetConfig.h"
#include "nvtest/NvTest.h"

namespace {

StandInRequest requestFor(const std::string& url) {
    StandInRequest r;
    const auto q = url.find('?');
    r.path = url.substr(0, q);
    r.query = q == std::string::npos ? "" : url.substr(q + 1);
    std::size_t pos = 0;
    while (!r.query.empty() && pos <= r.query.size()) {
        std::size_t amp = r.query.find('&', pos);
        if (amp == std::string::npos) amp = r.query.size();
        const std::string pair = r.query.substr(pos, amp - pos);
        const auto eq = pair.find('=');
        r.queryItems.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        pos = amp + 1;
    }
    return r;
}

const std::string kQuery =
    "?directOut=2&audioType=wav&sampleRate=16000&sampleBytes=2&channel=2&contentType=2&use_stream=1&fromLanguage=cn"
    "&toLanguage=en&ot_var_trans_step=30&requestID=0123456789ABCDEF0123456789ABCDEF&router=0&serverUpload=0";

TEST(SpeechUrlCheckTest, AcceptsOnlyTheProtocolsForm) {
    struct Case {
        std::string url;
        bool valid;
    };
    const std::string base = "/asr/v3/asr/ws/-1/u 1/-1/r1/2000";
    const Case cases[] = {
        {base + kQuery + "&useSpeechStreamTrans=0&useSpeechSpeaker=1", true},
        {base + kQuery + "&useSpeechStreamTrans=1&useSpeechSpeaker=0", true},
        {base + kQuery + "&useSpeechStreamTrans=1&useSpeechSpeaker=1", false},
        {base + kQuery + "&useSpeechSpeaker=1&useSpeechStreamTrans=0", false},
        {base + kQuery, false},
        {"/asr/v3/asr/ws/-1/u/-1/r1" + kQuery + "&useSpeechStreamTrans=0&useSpeechSpeaker=1", false},
        {"/asr/v3/asr/ws/0/u/-1/r1/0" + kQuery + "&useSpeechStreamTrans=0&useSpeechSpeaker=1", false},
        {"/asr/v3/asr/ws/-1/u/-1/r1/x" + kQuery + "&useSpeechStreamTrans=0&useSpeechSpeaker=1", false},
        {"/asr/v3/asr/ws/-1/u/-1/r/1/0" + kQuery + "&useSpeechStreamTrans=0&useSpeechSpeaker=1", false},
    };
    for (const auto& c : cases) {
        SpeechService::Connection conn;
        const std::string problem = SpeechService::checkStreamUrl(requestFor(c.url), conn);
        EXPECT_EQ(problem.empty(), c.valid) << c.url << ": " << problem;
    }
    SpeechService::Connection conn;
    SpeechService::checkStreamUrl(requestFor(cases[0].url), conn);
    EXPECT_EQ(conn.userId, "u 1");
    EXPECT_EQ(conn.recordId, "r1");
    EXPECT_EQ(conn.durationMs, 2000);
    EXPECT_FALSE(conn.translate);
}

TEST(StandInTest, OffsetEndpointReportsHeldBytesAndScriptedReplies) {
    nvtest::ScopedUserDirs dirs;
    CloudServer server;
    ASSERT_TRUE(server.start());
    nvtest::ScopedEnv trust(NvNetConfig::CA_FILE_ENV, server.caFile());
    server.speech().scriptOffsetReplies({{200, R"({"code":"201725"})"}});
    std::vector<NvHttpResult> results;
    for (int i = 0; i < 3; ++i) {
        const std::string url = server.httpsBase() + SpeechService::OFFSET_PATH + (i == 2 ? "" : "?recordId=r9");
        NvHttpClient::shared().getJson(url, {}, [&](const NvHttpResult& r) { results.push_back(r); });
        ASSERT_TRUE(nvtest::runUntil([&] { return results.size() == static_cast<std::size_t>(i + 1); }));
    }
    EXPECT_EQ((*results[0].json)["code"], "201725");
    EXPECT_EQ((*results[1].json)["code"], "0");
    EXPECT_EQ((*results[1].json)["data"]["sendAllSuccessTotalLength"], 0);
    EXPECT_NE((*results[2].json)["code"], "0");
    ASSERT_EQ(server.speech().offsetRequests().size(), 3u);
    EXPECT_EQ(server.speech().offsetRequests()[0].recordId, "r9");
}

TEST(StandInTest, ProgramPrintsItsPortsAndServes) {
    nvtest::TempDir dir;
    const std::string program = nvtest::buildDir() + "/peers/cloud/nv-cloud-standin";
    const char* argv[] = {program.c_str(), "--dir", dir.path().c_str(), nullptr};
    GError* err = nullptr;
    GSubprocess* child = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &err);
    ASSERT_TRUE(child) << (err ? err->message : "");
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(child));
    char* line = g_data_input_stream_read_line_utf8(out, nullptr, nullptr, nullptr);
    ASSERT_TRUE(line);
    const auto info = jsonObjectFromText(line);
    g_free(line);
    ASSERT_TRUE(info && info->is_object());
    EXPECT_EQ((*info)["ca"], dir.file("ca.pem"));

    nvtest::ScopedEnv trust(NvNetConfig::CA_FILE_ENV, (*info)["ca"].get<std::string>());
    std::optional<NvHttpResult> plain;
    NvHttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string((*info)["http"].get<int>()) + "/";
    NvHttpClient::shared().send(req, [&](const NvHttpResult& r) { plain = r; });
    ASSERT_TRUE(nvtest::runUntil([&] { return plain.has_value(); }));
    EXPECT_TRUE(plain->success) << plain->error;
    EXPECT_TRUE(plain->response->headers.get("Date"));

    std::optional<NvHttpResult> secure;
    NvHttpClient::shared().getJson("https://localhost:" + std::to_string((*info)["https"].get<int>()) +
                                       SpeechService::OFFSET_PATH + "?recordId=1",
                                   {}, [&](const NvHttpResult& r) { secure = r; });
    ASSERT_TRUE(nvtest::runUntil([&] { return secure.has_value(); }));
    EXPECT_TRUE(secure->success) << secure->error;

    g_subprocess_send_signal(child, SIGTERM);
    EXPECT_TRUE(g_subprocess_wait(child, nullptr, nullptr));
    EXPECT_TRUE(g_subprocess_get_if_exited(child));
    EXPECT_EQ(g_subprocess_get_exit_status(child), 0);
    g_object_unref(out);
    g_object_unref(child);
}

}  // namespace
