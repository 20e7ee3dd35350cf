/*
 * Parses server messages into OtResult, AsrResult and AsrResultData and checks their defaults,
 * their copies and the JSON they write back. AsrResult wraps an AsrResultData as its payload, so
 * changes to the payload's rules show in both. The rows and literals below fix exact key names,
 * value types and output text, and a change to the parser or the writer has to keep them.
 */
#include <gtest/gtest.h>

#include "NvCommonLib/JsonUtils.h"
#include "NvMeetingKit/AsrResult.h"
#include "NvMeetingKit/OtResult.h"

TEST(OtResult, ParsesByItsKeyTable) {
    auto empty = OtResult::fromJson("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->to);
    EXPECT_FALSE(empty->fr);
    EXPECT_FALSE(empty->text);
    EXPECT_FALSE(empty->varText);
    EXPECT_EQ(empty->begin, -1);
    EXPECT_EQ(empty->end, -1);
    EXPECT_EQ(empty->role, 0);
    // A record counts as final when it has a text at all; the check at the end of this test shows
    // that an empty one is enough.
    EXPECT_FALSE(empty->isEof());

    auto full = OtResult::fromJson(R"({"to":"en","fr":"cn","t":"done","b":120,"e":-7,"r":1,"v":"part"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->to, OTLanguageType::EN);
    EXPECT_EQ(full->fr, OTLanguageType::CH);
    EXPECT_EQ(full->text, "done");
    EXPECT_EQ(full->begin, 120);
    EXPECT_EQ(full->end, -7);
    EXPECT_EQ(full->role, 1);
    EXPECT_EQ(full->varText, "part");
    EXPECT_TRUE(full->isEof());

    // The long key names are not the record's keys.
    auto longKeys = OtResult::fromJson(R"({"text":"x","role":1,"varText":"y","begin":3})");
    EXPECT_FALSE(longKeys->text);
    EXPECT_EQ(longKeys->role, 0);
    EXPECT_FALSE(longKeys->varText);
    EXPECT_EQ(longKeys->begin, -1);

    EXPECT_TRUE(OtResult::fromJson(R"({"t":""})")->isEof());
}

TEST(OtResult, LanguageIsTextBacked) {
    struct Case {
        const char* json;
        std::optional<OTLanguageType> fr;
    };
    // The match is exact and case-sensitive: "cn" is the text for CH, while "zh" and "EN" give no
    // language. An unknown value leaves the field empty and does not make the whole record fail.
    const Case cases[] = {{R"({"fr":"cn"})", OTLanguageType::CH}, {R"({"fr":"en"})", OTLanguageType::EN},
                          {R"({"fr":"zh"})", std::nullopt},        {R"({"fr":"EN"})", std::nullopt},
                          {R"({"fr":""})", std::nullopt},          {R"({"fr":1})", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(OtResult::fromJson(c.json)->fr, c.fr) << c.json;
    EXPECT_EQ(OTLanguageTypeText(OTLanguageType::EN), "en");
    EXPECT_EQ(OTLanguageTypeText(OTLanguageType::CH), "cn");
}

TEST(ResultRecords, TextThatIsNoJsonObjectParsesToNothing) {
    // Valid JSON is not enough: arrays, strings, numbers and null are refused too, because the
    // records are built from an object.
    for (const char* text : {"[]", "[{\"t\":\"a\"}]", "\"text\"", "12", "", "{\"t\":", "null"}) {
        EXPECT_FALSE(OtResult::fromJson(text)) << text;
        EXPECT_FALSE(AsrResult::fromJson(text)) << text;
        EXPECT_FALSE(AsrResultData::fromJson(text)) << text;
    }
}

TEST(ResultRecords, ValuesOfAnotherTypeKeepTheDefaults) {
    // Values are not converted: "1" is no role, and 1.5 is not cut to 1 but leaves begin at -1.
    auto ot = OtResult::fromJson(R"({"t":5,"r":"1","b":1.5,"e":null,"v":["x"]})");
    EXPECT_FALSE(ot->text);
    EXPECT_EQ(ot->role, 0);
    EXPECT_EQ(ot->begin, -1);
    EXPECT_EQ(ot->end, -1);
    EXPECT_FALSE(ot->varText);

    auto asr = AsrResult::fromJson(R"({"code":0,"data":"text"})");
    // The number 0 is ignored as well, so the code keeps its default, the text "8".
    EXPECT_EQ(asr->code, "8");
    EXPECT_FALSE(asr->data);
    auto big = AsrResultData::fromJson(R"({"begin":18446744073709551615,"eof":1})");
    EXPECT_EQ(big->begin, -1);
    // eof takes a JSON boolean; the number 1 does not count as true.
    EXPECT_FALSE(big->eof);
}

TEST(AsrResult, ParsesCodeAndNestedPayload) {
    auto empty = AsrResult::fromJson("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->code, "8");
    EXPECT_FALSE(empty->data);

    auto r = AsrResult::fromJson(
        R"({"code":"9","data":{"eof":true,"role":1,"text":"hello","begin":10,"end":20,"mixed_text":"m","temp_var":"no"}})");
    ASSERT_TRUE(r && r->data);
    EXPECT_EQ(r->code, "9");
    EXPECT_TRUE(r->data->eof);
    EXPECT_EQ(r->data->role, 1);
    EXPECT_EQ(r->data->text, "hello");
    EXPECT_EQ(r->data->begin, 10);
    EXPECT_EQ(r->data->end, 20);
    EXPECT_EQ(r->data->mixed_text, "m");
    EXPECT_FALSE(r->data->mixed_var);
    EXPECT_FALSE(r->data->temp_var) << "only \"var\" fills temp_var";

    auto defaults = AsrResultData::fromJson("{}");
    EXPECT_FALSE(defaults->eof);
    EXPECT_EQ(defaults->role, 0);
    EXPECT_EQ(defaults->begin, -1);
    EXPECT_EQ(defaults->end, -1);
    EXPECT_FALSE(defaults->text);
}

TEST(AsrResultData, VarReplacesMixedVarWhenNotEmpty) {
    struct Case {
        const char* json;
        std::optional<std::string> mixedVar;
        std::optional<std::string> tempVar;
    };
    // var is stored in temp_var whenever it is present, even when empty, but it overwrites
    // mixed_var only when it has characters. So "new" replaces "old", while "" leaves "old" in
    // place.
    const Case cases[] = {
        {R"({"var":"new","mixed_var":"old"})", "new", "new"},
        {R"({"var":"","mixed_var":"old"})", "old", ""},
        {R"({"var":"only"})", "only", "only"},
        {R"({"mixed_var":"old"})", "old", std::nullopt},
        {R"({"var":""})", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto d = AsrResultData::fromJson(c.json);
        ASSERT_TRUE(d) << c.json;
        EXPECT_EQ(d->mixed_var, c.mixedVar) << c.json;
        EXPECT_EQ(d->temp_var, c.tempVar) << c.json;
    }
    // The nested payload of a message goes through the same step.
    EXPECT_EQ(AsrResult::fromJson(R"({"data":{"var":"v","mixed_var":"m"}})")->data->mixed_var, "v");
}

TEST(ResultRecords, PageLines) {
    auto ot = [](const char* json) { return OtResult::fromJson(json)->initToJSClientJson(); };
    auto asr = [](const char* json) { return AsrResultData::fromJson(json)->initToJSClientJson(); };
    struct Case {
        std::string got;
        std::string want;
    };
    // These lines are compared character by character, so key order and spacing count. An OtResult
    // with a text gives the final form and drops its interim text. An AsrResultData puts its text
    // under "var" until eof is set, then under "text" with the times. Without a usable text the
    // line is empty.
    const Case cases[] = {
        {ot(R"({"r":1,"v":"interim"})"), R"({"role":1, "var":"interim"})"},
        {ot(R"({"r":1,"t":"final","b":5,"e":-2,"v":"ignored"})"), R"({"role":1, "text":"final", "begin":5, "end":-2})"},
        {ot(R"({"t":""})"), R"({"role":0, "text":"", "begin":-1, "end":-1})"},
        {ot(R"({"r":1})"), ""},
        {ot("{}"), ""},
        {asr(R"({"role":2,"text":"partial"})"), R"({"role":2, "var":"partial"})"},
        {asr(R"({"role":2,"text":"whole","eof":true,"begin":1,"end":9})"), R"({"role":2, "text":"whole", "begin":1, "end":9})"},
        {asr(R"({"eof":true,"mixed_text":"m"})"), ""},
        {asr(R"({"var":"v"})"), ""},
        {ot(R"({"t":"say \"hi\" \\ now\n"})"), R"({"role":0, "text":"say \"hi\" \\ now\n", "begin":-1, "end":-1})"},
        {ot(R"({"v":"中文 ok"})"), R"({"role":0, "var":"中文 ok"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
        // An empty line means there is nothing to show, and it would not parse as an object.
        if (!c.want.empty()) {
            EXPECT_TRUE(jsonObjectFromText(c.got).has_value()) << c.got;
        }
    }
    // A text with quotes and backslashes still gives a line that reads back to the same text.
    auto tricky = AsrResultData::create();
    tricky->eof = true;
    tricky->text = "a\"b\\c\td";
    auto back = jsonObjectFromText(tricky->initToJSClientJson());
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["text"], "a\"b\\c\td");
}

TEST(ResultRecords, CopiesOfAsrResultAreDeepCopiesOfOtResultTheSameObject) {
    auto source = AsrResult::fromJson(R"({"code":"9","data":{"text":"t","role":1}})");
    // Both kinds of copy get the same treatment. The source must come out of the first round
    // unchanged, or the second would start from altered data.
    for (auto copy : {source->copy(), source->mutableCopy()}) {
        ASSERT_NE(copy, source);
        ASSERT_NE(copy->data, source->data);
        EXPECT_EQ(copy->code, "9");
        copy->data->text = "changed";
        copy->data->eof = true;
        copy->code = "0";
        EXPECT_EQ(source->data->text, "t");
        EXPECT_FALSE(source->data->eof);
        EXPECT_EQ(source->code, "9");
        EXPECT_EQ(copy->data->role, 1);
    }
    auto noData = AsrResult::create();
    // A record without a payload must copy without one, and not gain an empty payload on the way.
    EXPECT_FALSE(noData->copy()->data);

    auto line = OtResult::fromJson(R"({"v":"x"})");
    // The copy is the same shared object, so the write through mutableCopy() below is visible in
    // line itself.
    EXPECT_EQ(line->copy(), line);
    line->mutableCopy()->varText = "changed";
    EXPECT_EQ(line->varText, "changed");
}

TEST(AsrResult, SerialisesToOneLineJson) {
    auto r = AsrResult::fromJson(R"({"code":"8","data":{"text":"line\none","eof":true,"role":1,"var":"v"}})");
    auto text = r->toJSONString();
    ASSERT_TRUE(text);
    // The line break inside the text has to be written as an escape, which keeps the message on
    // one line and still reads back as a real line break.
    EXPECT_EQ(text->find('\n'), std::string::npos);
    auto back = AsrResult::fromJson(*text);
    ASSERT_TRUE(back && back->data);
    EXPECT_EQ(back->code, "8");
    EXPECT_EQ(back->data->text, "line\none");
    EXPECT_TRUE(back->data->eof);
    EXPECT_EQ(back->data->role, 1);
    EXPECT_EQ(back->data->mixed_var, "v");
    EXPECT_EQ(back->data->temp_var, "v");

    auto bare = AsrResult::create();
    // The code starts out as "8", so it must be cleared to get an empty object; absent fields are
    // left out, not written as null.
    bare->code.reset();
    EXPECT_EQ(bare->toJSONString(), "{}");

    auto bad = AsrResult::create();
    bad->data = AsrResultData::create();
    // The bytes FF and FE do not occur in valid UTF-8. Such a text can't be written as JSON, and
    // the result is then empty.
    bad->data->text = std::string("\xff\xfe");
    EXPECT_FALSE(bad->toJSONString());
}
