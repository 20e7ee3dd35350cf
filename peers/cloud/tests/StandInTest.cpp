#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>

#include "NvCloudStandIn/BackendService.h"
#include "NvCloudStandIn/CloudServer.h"
#include "NvCloudStandIn/SpeechService.h"
#include "NvCloudStandIn/TextTranslateService.h"
#include "NvCloudStandIn/TranslationService.h"
#include "NvCommonLib/JsonUtils.h"
#include "NvPlatformNet/NvHttpClient.h"
#include "NvPlatformNet/NvNetConfig.h"
#include "NvPlatformNet/NvWebSocketClient.h"
#include "nvtest/NvTest.h"

namespace {

// Splits a URL into path, raw query and query items in the order they stand. Percent escapes are
// left as they are, so the checker meets "%2D1" or "c%6E" just as a client would send them.
// "/p?a=1&b" gives the path "/p" and the items ("a", "1") and ("b", "").
StandInRequest requestFor(const std::string& url) {
    StandInRequest r;
    const auto q = url.find('?');
    r.path = url.substr(0, q);
    // A URL ending in '?' is fine here: substr at exactly the length gives empty text rather than
    // throwing.
    r.query = q == std::string::npos ? "" : url.substr(q + 1);
    std::size_t pos = 0;
    // An empty query is ruled out first, because position 0 would pass the bound and add an empty
    // item. The bound is `<=` so that a trailing '&' still yields its empty last item: in "a=1&"
    // the second round starts at 4, which equals the size. After the last pair pos is size + 1 and
    // the loop ends.
    while (!r.query.empty() && pos <= r.query.size()) {
        std::size_t amp = r.query.find('&', pos);
        if (amp == std::string::npos) amp = r.query.size();
        const std::string pair = r.query.substr(pos, amp - pos);
        const auto eq = pair.find('=');
        // Only the first '=' separates, so "a=b=c" has the value "b=c". Without any '=' the whole
        // pair becomes the key, since substr(0, npos) takes everything, and the value is empty.
        r.queryItems.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        pos = amp + 1;
    }
    return r;
}

// Builds the stream query up to but not including the two useSpeech flags, which each caller
// appends. The languages go in without escaping, so a test can pass an escaped or empty one on
// purpose.
std::string kQueryWith(const std::string& from, const std::string& to) {
    return "?directOut=2&audioType=wav&sampleRate=16000&sampleBytes=2&channel=2&contentType=2&use_stream=1&fromLanguage=" +
           from + "&toLanguage=" + to + "&ot_var_trans_step=30&requestID=0123456789ABCDEF0123456789ABCDEF&router=0&serverUpload=0";
}

const std::string kQuery = kQueryWith("cn", "en");

// checkStreamUrl returns empty text for a URL it accepts and otherwise says what is wrong, while
// filling in the connection it is given. Each refused row departs from an accepted URL in one
// respect: a missing, extra or altered path segment, other flags, or another language.
TEST(SpeechUrlCheckTest, AcceptsOnlyTheProtocolsForm) {
    struct Case {
        std::string url;
        bool valid;
    };
    const std::string base = "/asr/v3/asr/ws/-1/u%201/-1/r1/2000";
    const std::string tail = "&useSpeechStreamTrans=0&useSpeechSpeaker=1";
    // Where the flags are accepted, one is 1 and the other 0; both set, swapped in order or left
    // out are refused. The target language may be empty but the source may not. "c%6E" would
    // decode to "cn" and is still refused, so a language has to arrive unescaped.
    const Case cases[] = {
        {base + kQuery + tail, true},
        {base + kQuery + "&useSpeechStreamTrans=1&useSpeechSpeaker=0", true},
        {base + kQuery + "&useSpeechStreamTrans=1&useSpeechSpeaker=1", false},
        {base + kQuery + "&useSpeechSpeaker=1&useSpeechStreamTrans=0", false},
        {base + kQuery, false},
        {"/asr/v3/asr/ws/-1/u/-1/r1" + kQuery + tail, false},
        {"/asr/v3/asr/ws/0/u/-1/r1/0" + kQuery + tail, false},
        {"/asr/v3/asr/ws/-1/u/-1/r1/x" + kQuery + tail, false},
        {"/asr/v3/asr/ws/-1/u/-1/r/1/0" + kQuery + tail, false},
        {"/asr/v3/asr/ws/%2D1/u/-1/r1/0" + kQuery + tail, false},  // an encoding change shows
        {"/asr/v3/asr/ws/-1/u/-1/r%2F1/0" + kQuery + tail, true},  // one segment, kept as sent
        {base + kQueryWith("zh", "") + tail, true},
        {base + kQueryWith("en", "zh") + tail, true},
        {base + kQueryWith("", "en") + tail, false},
        {base + kQueryWith("fr", "en") + tail, false},
        {base + kQueryWith("c%6E", "en") + tail, false},
        {base + kQueryWith("cn", "en%26x") + tail, false},
    };
    for (const auto& c : cases) {
        // A new connection for each row keeps values parsed from one URL from showing up in the
        // next.
        SpeechService::Connection conn;
        const std::string problem = SpeechService::checkStreamUrl(requestFor(c.url), conn);
        EXPECT_EQ(problem.empty(), c.valid) << c.url << ": " << problem;
    }
    SpeechService::Connection conn;
    // The result is not looked at because the loop has already shown this row to be accepted. What
    // matters now is the parsed fields: the user segment "u%201" comes out decoded as "u 1", the
    // last segment becomes the duration 2000, and useSpeechStreamTrans=0 turns translate off.
    SpeechService::checkStreamUrl(requestFor(cases[0].url), conn);
    EXPECT_EQ(conn.userId, "u 1");
    EXPECT_EQ(conn.recordId, "r1");
    EXPECT_EQ(conn.durationMs, 2000);
    EXPECT_FALSE(conn.translate);
}

// Builds a request the offset endpoint accepts, given a conforming URL: exactly these three header
// fields, with appVersion in decimal digits. Tests of refusals start from it and spoil one thing.
NvHttpRequest offsetRequest(const std::string& url) {
    NvHttpRequest r;
    r.url = url;
    r.headers = {{"Content-Type", "application/json"}, {"QOLA-VESK-AUTH", "tok"}, {"appVersion", "10203"}};
    r.parseJson = true;
    // With the client's own default fields added, the endpoint would answer 400 and name an
    // unexpected header field.
    r.defaultHeaders = false;
    return r;
}

class StandInServerTest : public ::testing::Test {
protected:
    // The certificate path is asked of the server after it has started, and the variable must be
    // set before the first HTTPS request. A failed start is fatal, so the test body does not run
    // without a server.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start({}, &error)) << error;
        trust = std::make_unique<nvtest::ScopedEnv>(NvNetConfig::CA_FILE_ENV, server.caFile());
    }
    // Turns the client's callback into a plain return value by waiting for it. It uses EXPECT
    // because ASSERT returns without a value and so cannot stand in a function that has one. When
    // no answer comes in time the test is marked failed and the caller gets an empty result, which
    // has no response to read.
    NvHttpResult run(const NvHttpRequest& request) {
        std::optional<NvHttpResult> result;
        NvHttpClient::shared().send(request, [&](const NvHttpResult& r) { result = r; });
        EXPECT_TRUE(nvtest::runUntil([&] { return result.has_value(); }));
        return result.value_or(NvHttpResult{});
    }
    // Lets a test read a 400 or 404 as an ordinary response instead of having the client judge the
    // status. It changes a copy, so the caller's request can be sent again as it was.
    NvHttpResult runStatus(const NvHttpRequest& request) {
        NvHttpRequest r = request;
        r.validateStatus = false;
        return run(r);
    }
    // Tries one WebSocket handshake and returns empty text if it connected, the client's error if
    // it did not, "closed" if it ended without an error, or "none" if nothing happened in time.
    // Callers therefore compare with "" for accepted and with anything else for refused.
    std::optional<std::string> upgrade(const std::string& url, bool defaultHeaders) {
        NvWebSocketRequest r{url};
        r.defaultHeaders = defaultHeaders;
        auto client = NvWebSocketClient::create(r);
        auto listener = std::make_shared<Listener>();
        client->setListener(listener);
        client->connect();
        EXPECT_TRUE(nvtest::runUntil([&] { return listener->outcome.has_value(); }));
        client->disconnect();
        return listener->outcome.value_or("none");
    }
    struct Listener : NvWebSocketListener {
        void onConnected() override { outcome = ""; }
        void onDisconnected(const std::optional<std::string>& e) override {
            // Only the first outcome counts. The disconnect() that follows a successful handshake
            // must not replace the empty text that stands for connected.
            if (!outcome) outcome = e.value_or("closed");
        }
        std::optional<std::string> outcome;  // empty text: connected
    };

    // Members are destroyed in reverse order: the CA setting goes first, then the server whose
    // file it names, and the user directories last.
    nvtest::ScopedUserDirs dirs;
    CloudServer server;
    std::unique_ptr<nvtest::ScopedEnv> trust;
};

// One scripted reply is queued for three requests. The first uses it up and gets "201725"; the
// second falls back to the normal answer, code "0" with 0 bytes held, as no audio was ever
// streamed for r9. An empty record id gets another code than "0", yet still conforms in form, so
// all three requests are recorded without a problem.
TEST_F(StandInServerTest, OffsetEndpointReportsHeldBytesAndScriptedReplies) {
    server.speech().scriptOffsetReplies({{200, R"({"code":"201725"})"}});
    std::vector<NvHttpResult> results;
    for (const char* query : {"?recordId=r9", "?recordId=r9", "?recordId="}) {
        results.push_back(run(offsetRequest(server.httpsBase() + SpeechService::OFFSET_PATH + query)));
        ASSERT_TRUE(results.back().json) << results.back().error;
    }
    EXPECT_EQ((*results[0].json)["code"], "201725");
    EXPECT_EQ((*results[1].json)["code"], "0");
    EXPECT_EQ((*results[1].json)["data"]["sendAllSuccessTotalLength"], 0);
    EXPECT_NE((*results[2].json)["code"], "0");
    ASSERT_EQ(server.speech().offsetRequests().size(), 3u);
    EXPECT_EQ(server.speech().offsetRequests()[0].recordId, "r9");
    for (const auto& r : server.speech().offsetRequests()) EXPECT_EQ(r.problem, "");
}

// Whatever the protocol does not name is refused with status 400 and says why, and uses up no
// scripted reply.
TEST_F(StandInServerTest, HttpEndpointsRefuseWhatTheProtocolDoesNotName) {
    const std::string offset = server.httpsBase() + SpeechService::OFFSET_PATH + "?recordId=r9";
    const std::string translate = server.httpsBase() + TextTranslateService::PATH + "?productId=100000001&apikey=k";
    // Builds a request the translation endpoint accepts around any body, so that rows with a bad
    // body differ from a good request in nothing else.
    auto translation = [&](nlohmann::json body) {
        NvHttpRequest r;
        r.method = "POST";
        r.url = translate;
        r.headers = {{"Content-Type", "application/json;charset=UTF-8"}, {"Accept", "application/json, text/plain, */*"}};
        r.body = body.dump();
        r.parseJson = true;
        r.defaultHeaders = false;
        return r;
    };
    const nlohmann::json text = {{"from", "cn"}, {"to", "en"}, {"q", "x"}};
    struct Case {
        const char* name;
        NvHttpRequest request;
        const char* problem;  // empty: accepted
    };
    // Applies one change to an otherwise conforming request. Taking a std::function lets the rows
    // below pass short generic lambdas.
    auto offsetWith = [&](const std::function<void(NvHttpRequest&)>& change) {
        NvHttpRequest r = offsetRequest(offset);
        change(r);
        return r;
    };
    auto translationWith = [&](const std::function<void(NvHttpRequest&)>& change) {
        NvHttpRequest r = translation(text);
        change(r);
        return r;
    };
    // The expected text is only the beginning of the recorded problem, which is why some rows stop
    // before the value the server names. The endpoints differ in their demands:
    // "application/json;charset=UTF-8" is right for translation and refused for the offset. An
    // auth field with an empty value is accepted.
    const Case cases[] = {
        {"offset as laid down", offsetRequest(offset), ""},
        {"client's default fields", offsetWith([](auto& r) { r.defaultHeaders = true; }), "unexpected header field"},
        {"no appVersion", offsetWith([](auto& r) { r.headers.remove("appVersion"); }), "header field appVersion is missing"},
        {"appVersion not digits", offsetWith([](auto& r) { r.headers.set("appVersion", "1.2"); }),
         "header field appVersion must be decimal digits"},
        {"appVersion twice", offsetWith([](auto& r) { r.headers.add("appVersion", "1"); }), "header field appVersion more than once"},
        {"empty auth", offsetWith([](auto& r) { r.headers.set("QOLA-VESK-AUTH", ""); }), ""},
        {"other content type", offsetWith([](auto& r) { r.headers.set("Content-Type", "application/json;charset=UTF-8"); }),
         "header field Content-Type must be"},
        {"extra query key", offsetRequest(offset + "&x=1"), "the query must be recordId=<record id>"},
        {"translation as laid down", translation(text), ""},
        {"translation with the client's default fields", translationWith([](auto& r) { r.defaultHeaders = true; }),
         "unexpected header field"},
        {"other Accept", translationWith([](auto& r) { r.headers.set("Accept", "*/*"); }), "header field Accept must be"},
        {"unknown language", translation({{"from", "cn"}, {"to", "xx"}, {"q", "x"}}),
         "the body's to \"xx\" is not a language of the service"},
        {"extra member", translation({{"from", "cn"}, {"to", "en"}, {"q", "x"}, {"extra", 1}}),
         "the body must be a JSON object of from, to and q"},
        {"query keys swapped",
         translationWith([&](auto& r) { r.url = server.httpsBase() + TextTranslateService::PATH + "?apikey=k&productId=100000001"; }),
         "the query must be productId=<id>&apikey=<key>"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The endpoint is told from the URL, and a scripted reply is queued for that endpoint
        // only. Each row uses its reply up, an accepted request at once and a refused one through
        // the follow-up request, so nothing is left over for the next row.
        const bool isOffset = c.request.url.find(SpeechService::OFFSET_PATH) != std::string::npos;
        if (isOffset) {
            server.speech().scriptOffsetReplies({{200, R"({"code":"201725"})"}});
        } else {
            server.textTranslate().scriptReplies({{200, R"({"data":{"transResults":[{"dst":"scripted"}]}})"}});
        }
        const auto result = runStatus(c.request);
        ASSERT_TRUE(result.response) << result.error;
        // Read before the follow-up request below, which would add a newer entry of its own.
        const std::string recorded = isOffset ? server.speech().offsetRequests().back().problem
                                              : server.textTranslate().requests().back().problem;
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(result.response->status, 200);
            EXPECT_EQ(recorded, "");
            continue;
        }
        EXPECT_EQ(result.response->status, 400);
        // rfind with start position 0 can match only at the beginning, so this checks for a
        // prefix.
        EXPECT_EQ(recorded.rfind(c.problem, 0), 0u) << recorded;
        // The explanation travels in the HTTP status line, so a client sees the same words the
        // server recorded.
        EXPECT_EQ(result.response->reason, recorded);
        // The scripted reply is still there for the next request.
        const auto next = run(isOffset ? offsetRequest(offset) : translation(text));
        ASSERT_TRUE(next.json) << next.error;
        // Had the refused request taken the reply, this one would get the endpoint's normal answer
        // instead, for the offset the code "0" rather than "201725".
        EXPECT_EQ(next.json->dump(), isOffset ? R"({"code":"201725"})" : R"({"data":{"transResults":[{"dst":"scripted"}]}})");
    }
}

// The back end's finish and feedback endpoints take only what their protocol names.
TEST_F(StandInServerTest, BackendEndpointsRefuseWhatTheProtocolDoesNotName) {
    // A complete report that the endpoint accepts. The rows below work on copies of it, taking out
    // one key or giving it another type.
    const nlohmann::json report = {{"fileSize", 64}, {"voiceFormat", "wav"}, {"duration", 1}, {"objectId", "o"},
                                   {"needNoticeWs", true}, {"mediaSource", "oss"}, {"sourceVoiceFormat", "mp3"},
                                   {"accurateConvert", false}, {"storageType", 2}};
    // The change runs last, after the URL, fields and body are set, so a row can override any of
    // them.
    auto finish = [&](const std::function<void(NvHttpRequest&)>& change) {
        NvHttpRequest r;
        r.method = "POST";
        r.url = server.httpsBase() + BackendService::FINISH_PATH;
        r.headers = {{"Content-Type", "application/json"}, {"appVersion", "10001"}, {"recordId", "r1"},
                     {"recordContentType", "json"}, {"userId", "7"}, {"QOLA-VESK-AUTH", "t"}};
        r.body = report.dump();
        r.defaultHeaders = false;
        change(r);
        return r;
    };
    struct Case {
        const char* name;
        NvHttpRequest request;
        const char* problem;
    };
    // userId and the auth field may be left out, but a userId that is sent must be decimal digits.
    // recordId is required.
    const Case cases[] = {
        {"as laid down", finish([](auto&) {}), ""},
        {"without user and auth", finish([](auto& r) { r.headers.remove("userId"); r.headers.remove("QOLA-VESK-AUTH"); }), ""},
        {"client's default fields", finish([](auto& r) { r.defaultHeaders = true; }), "unexpected header field"},
        {"userId not digits", finish([](auto& r) { r.headers.set("userId", "x"); }), "header field userId must be decimal digits"},
        {"no recordId", finish([](auto& r) { r.headers.remove("recordId"); }), "header field recordId is missing"},
        {"a query", finish([&](auto& r) { r.url += "?a=1"; }), "the finish report takes no query"},
        {"a key missing", finish([&](auto& r) { auto b = report; b.erase("storageType"); r.body = b.dump(); }),
         "the body lacks storageType"},
        {"a key as text", finish([&](auto& r) { auto b = report; b["fileSize"] = "64"; r.body = b.dump(); }),
         "the body's fileSize has the wrong type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = runStatus(c.request);
        ASSERT_TRUE(result.response) << result.error;
        const std::string recorded = server.backend().finishRequests().back().problem;
        EXPECT_EQ(result.response->status, std::string(c.problem).empty() ? 200 : 400);
        EXPECT_EQ(recorded.rfind(c.problem, 0), 0u) << recorded;
    }

    // The feedback upload: one file part holding a zip archive, the four named fields.
    NvHttpRequest upload;
    // The query and header fields conform, so a refusal below can only come from the parts of the
    // body.
    upload.url = server.httpsBase() + BackendService::FEEDBACK_PATH + "?platform=mac";
    upload.headers = {{"userId", "7"}, {"ts", "1700000000"}, {"signa", "abc"}, {"appVersion", "10001"}};
    upload.defaultHeaders = false;
    upload.validateStatus = false;
    // The rows also show which problem is reported first. The content "x" is no zip archive
    // either, yet the second row is refused for its number of parts and the third for its field
    // name.
    for (const auto& [parts, problem] :
         {std::pair<std::vector<NvMultipartPart>, const char*>{{{"file", "not a zip", "a.zip", "application/zip", ""}},
                                                                 "the file is not a zip archive"},
          {{{"file", "x", "a.zip", "", ""}, {"note", "y", "", "", ""}}, "the body must hold exactly one part"},
          {{{"other", "x", "a.zip", "", ""}}, "the part must be the form field \"file\""}}) {
        std::optional<NvHttpResult> result;
        NvHttpClient::shared().uploadMultipart(upload, parts, {}, [&](const NvHttpResult& r) { result = r; });
        ASSERT_TRUE(nvtest::runUntil([&] { return result.has_value(); }));
        ASSERT_TRUE(result->response);
        EXPECT_EQ(result->response->status, 400);
        EXPECT_EQ(server.backend().feedbackRequests().back().problem, problem);
    }
}

// Bodies sent slowly, without Content-Length, stalled or cut arrive (or fail) as scripted.
TEST_F(StandInServerTest, FileTransfersAsScripted) {
    const std::string content(3000, 'z');
    // Both files hold the same 3000 bytes with status 200; what the client gets to see differs
    // through the transfer settings.
    server.backend().addFile("chunked", {content, 200, {{"Audiosize", "3000"}}, {true, 700, 5}, {}});
    server.backend().addFile("cut", {content, 200, {}, {false, 0, 0, std::nullopt, 1000}, {}});
    NvHttpRequest r;
    r.defaultHeaders = false;
    r.url = server.httpsBase() + BackendService::FILES_PATH + "chunked";
    const auto whole = run(r);
    ASSERT_TRUE(whole.success) << whole.error;
    EXPECT_EQ(whole.response->body, content);
    // The whole body arrived although no length was announced, so the client had to find its end
    // by other means.
    EXPECT_FALSE(whole.response->headers.has("Content-Length"));
    EXPECT_EQ(whole.response->headers.get("Audiosize"), "3000");
    r.url = server.httpsBase() + BackendService::FILES_PATH + "cut";
    // The file's status is 200, so the failure comes from the broken body. The client must not
    // pass a shortened body off as a success.
    EXPECT_FALSE(run(r).success);
    r.url = server.httpsBase() + BackendService::FILES_PATH + "missing";
    EXPECT_EQ(runStatus(r).response->status, 404);
    // The file exists and was served above; adding the client's default fields alone turns the
    // answer into a 400.
    r.defaultHeaders = true;
    r.url = server.httpsBase() + BackendService::FILES_PATH + "chunked";
    EXPECT_EQ(runStatus(r).response->status, 400);
}

// The same URL is tried without and with the client's default header fields, so the fields alone
// decide between connecting and being refused. This is done for the speech stream and for the
// translation stream.
TEST_F(StandInServerTest, UpgradesCarryNothingButTheHandshake) {
    const std::string speech = server.wssBase() + SpeechService::STREAM_PATH + "/-1/u1/-1/r1/0" + kQuery +
                               "&useSpeechStreamTrans=0&useSpeechSpeaker=1";
    const std::string translation = server.wssBase() + TranslationService::PATH + "/user/u1/record/r1?veskAuth=tok";
    EXPECT_EQ(upgrade(speech, false), "");
    EXPECT_EQ(server.speech().connections().back().problem, "");
    EXPECT_NE(upgrade(speech, true), "");
    EXPECT_EQ(server.speech().connections().back().problem.rfind("unexpected header field", 0), 0u);
    EXPECT_TRUE(server.speech().connections().back().refused);

    EXPECT_EQ(upgrade(translation, false), "");
    EXPECT_EQ(server.translation().connections().back().problem, "");
    EXPECT_NE(upgrade(translation, true), "");
    EXPECT_EQ(server.translation().connections().back().problem.rfind("unexpected header field", 0), 0u);
    EXPECT_NE(upgrade(translation + "&x=1", false), "");
    EXPECT_EQ(server.translation().connections().back().problem, "the query must be veskAuth=<token>");
    // The slash inside the record id makes one path segment too many.
    EXPECT_NE(upgrade(server.wssBase() + TranslationService::PATH + "/user/u1/record/r/1?veskAuth=tok", false), "");
    EXPECT_FALSE(server.translation().connections().back().valid);
    // The scripted refusal still works on a conforming request.
    server.translation().refuseConnections(1, 503);
    EXPECT_NE(upgrade(translation, false), "");
    EXPECT_TRUE(server.translation().connections().back().valid);
    // `valid` tells whether the request conformed and `refused` whether the upgrade was turned
    // down. A scripted refusal is the case where both are true.
    EXPECT_TRUE(server.translation().connections().back().refused);
}

TEST(StandInTest, ProgramPrintsItsPortsAndServes) {
    nvtest::TempDir dir;
    const std::string program = nvtest::buildDir() + "/peers/cloud/nv-cloud-standin";
    const char* argv[] = {program.c_str(), "--dir", dir.path().c_str(), nullptr};
    GError* err = nullptr;
    GSubprocess* child = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &err);
    ASSERT_TRUE(child) << (err ? err->message : "");
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(child));
    // Blocks until the program has printed its first line, so the ports are known before any
    // request is made. That line must be a JSON object with at least ca, http and https.
    char* line = g_data_input_stream_read_line_utf8(out, nullptr, nullptr, nullptr);
    ASSERT_TRUE(line);
    const auto info = jsonObjectFromText(line);
    // The string belongs to the caller and is freed only after it has been parsed.
    g_free(line);
    ASSERT_TRUE(info && info->is_object());
    EXPECT_EQ((*info)["ca"], dir.file("ca.pem"));

    // Must be set before the HTTPS request below, whose certificate is checked against this file.
    // The plain HTTP request does not depend on it.
    nvtest::ScopedEnv trust(NvNetConfig::CA_FILE_ENV, (*info)["ca"].get<std::string>());
    std::optional<NvHttpResult> plain;
    NvHttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string((*info)["http"].get<int>()) + "/";
    NvHttpClient::shared().send(req, [&](const NvHttpResult& r) { plain = r; });
    ASSERT_TRUE(nvtest::runUntil([&] { return plain.has_value(); }));
    EXPECT_TRUE(plain->success) << plain->error;
    EXPECT_TRUE(plain->response->headers.get("Date"));

    std::optional<NvHttpResult> secure;
    NvHttpRequest offset = offsetRequest("https://localhost:" + std::to_string((*info)["https"].get<int>()) +
                                         SpeechService::OFFSET_PATH + "?recordId=1");
    NvHttpClient::shared().send(offset, [&](const NvHttpResult& r) { secure = r; });
    ASSERT_TRUE(nvtest::runUntil([&] { return secure.has_value(); }));
    EXPECT_TRUE(secure->success) << secure->error;

    // The program has to handle SIGTERM and leave by itself. Killed by the signal it would not
    // count as exited, and the check after the wait would fail. Exit state and status may be asked
    // for only once the wait has returned.
    g_subprocess_send_signal(child, SIGTERM);
    EXPECT_TRUE(g_subprocess_wait(child, nullptr, nullptr));
    EXPECT_TRUE(g_subprocess_get_if_exited(child));
    EXPECT_EQ(g_subprocess_get_exit_status(child), 0);
    // The data stream and the process are owned here. The stdout pipe itself belongs to the
    // process object and is not released separately.
    g_object_unref(out);
    g_object_unref(child);
}

}  // namespace
