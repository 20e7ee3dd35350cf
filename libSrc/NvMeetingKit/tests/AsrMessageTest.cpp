/*
 * Runs a table of messages through AsrMessage::interpret and compares what comes back: the kind of
 * the message and the records it delivers, in order. The rows do not depend on each other and each
 * is traced by its name, so a new message shape is covered by adding a row.
 */
#include <gtest/gtest.h>

#include "NvMeetingKit/AsrMessage.h"

namespace {

struct Case {
    const char* name;
    const char* message;
    AsrMessage::Kind kind;
    // Expected in the order of delivery; an empty list means that the message must deliver
    // nothing.
    std::vector<std::pair<bool, std::string>> delivered;  // (eof, text)
};

using Kind = AsrMessage::Kind;

TEST(AsrMessageTest, EachKindOfMessage) {
    // A final's text key gains an end mark ("hello" gives "hello. ", the Chinese row gets its
    // own), while mixed_text and var do not. A part in parentheses becomes ** except in var. The
    // R"j(...)j" form is needed where a payload holds )" as in "done (ab)", which would end a
    // plain raw string early.
    const Case cases[] = {
        {"ready", R"({"code":"0","msg":"ready"})", Kind::Ready, {}},
        {"ready with a payload", R"({"code":"0","data":{"text":"hello"}})", Kind::Ready, {}},
        {"end result", R"({"code":"9","data":{"text":"hello"}})", Kind::EndResult, {{true, "hello. "}}},
        {"end result without payload", R"({"code":"9"})", Kind::EndResult, {}},
        {"end result with an empty payload", R"({"code":"9","data":{}})", Kind::EndResult, {}},
        {"final", R"j({"code":"8","data":{"text":"say (ab) now","role":1}})j", Kind::Other, {{true, "say ** now. "}}},
        {"final in Chinese", R"({"code":"8","data":{"text":"你好"}})", Kind::Other, {{true, "你好。"}}},
        {"other code with text", R"({"code":"5","data":{"text":"hello"}})", Kind::Other, {}},
        {"no code counts as final", R"({"data":{"text":"hello"}})", Kind::Other, {{true, "hello. "}}},
        {"interim", R"j({"code":"1","data":{"var":"  (x) raw"}})j", Kind::Other, {{false, "  (x) raw"}}},
        {"interim by its old key", R"({"code":"1","data":{"mixed_var":"old key"}})", Kind::Other, {{false, "old key"}}},
        {"closing and interim", R"j({"code":"8","data":{"var":"next","mixed_text":"done (ab)","text":"ignored"}})j",
         Kind::Other, {{true, "done **"}, {false, "next"}}},
        {"empty closing and interim", R"({"code":"1","data":{"var":"next","mixed_text":""}})", Kind::Other,
         {{true, ""}, {false, "next"}}},
        {"closing text", R"({"code":"8","data":{"var":"","mixed_text":"done word"}})", Kind::Other, {{true, "done word"}}},
        {"closing marks", R"({"code":"3","data":{"mixed_text":"x#<#m#>#y"}})", Kind::Other, {{true, "xy"}}},
        {"code as a number keeps the default", R"({"code":9,"data":{"text":"x"}})", Kind::Other, {{true, "x. "}}},
        {"not json", "plain text", Kind::NotARecord, {}},
        {"array", "[1,2]", Kind::NotARecord, {}},
        {"empty", "", Kind::NotARecord, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AsrMessage m = AsrMessage::interpret(c.message);
        EXPECT_EQ(m.kind, c.kind);
        // The loop below indexes both lists with the same i, so a mismatch has to end the test
        // here, later rows included.
        ASSERT_EQ(m.deliveries.size(), c.delivered.size());
        for (std::size_t i = 0; i < c.delivered.size(); ++i) {
            ASSERT_TRUE(m.deliveries[i] && m.deliveries[i]->data);
            EXPECT_EQ(m.deliveries[i]->data->eof, c.delivered[i].first);
            EXPECT_EQ(m.deliveries[i]->data->text.value_or("<none>"), c.delivered[i].second);
        }
        if (m.deliveries.size() == 2) {
            EXPECT_NE(m.deliveries[0], m.deliveries[1]);
            EXPECT_NE(m.deliveries[0]->data, m.deliveries[1]->data) << "the interim line is a record of its own";
        }
    }
}

}  // namespace
