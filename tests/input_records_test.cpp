// Reading the records the pages send, and the argument value decoders.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "input_records.hpp"

namespace vorlix {
namespace {

using Json = nlohmann::json;

// The error message of a failed read, or a note that it succeeded.
template <typename T>
std::string message_of(const Result<T>& r) {
    // Gives a fixed marker on success, so comparing it with expected error text fails readably
    // instead of calling error() on a successful result.
    return r ? std::string("<read succeeded>") : r.error().message();
}

// The least a style object must carry.
Json minimal_style() {
    // Holds edges, size_px, color and opacity, the members the style reader requires; every other
    // member takes its default, as DefaultsOfALeanStyle checks.
    return Json::parse(R"({"edges":["top"],"size_px":120,"color":"#8AB4F8","opacity":0.6})");
}

Json sample_reminder() {
    // A NewReminder in object form with a nested object style; tests copy it and then change or
    // erase one member.
    Json r = Json::parse(R"({"name":"Water","cron_expr":"0 9 * * *","timeout_seconds":60})");
    r["glow_style"] = minimal_style();
    return r;
}

Json sample_update() {
    // Adds id and enabled, the members UpdateReminder needs beyond NewReminder's, as the
    // missing-field errors below show.
    Json u = sample_reminder();
    u["id"] = 4;
    u["enabled"] = true;
    return u;
}

NewGlowStyle minimal_style_record() {
    // The record minimal_style must read to; members it does not set keep NewGlowStyle's initial
    // values, which must match the reader's defaults for the equality checks to hold.
    NewGlowStyle s;
    s.edges = {"top"};
    s.size_px = 120;
    s.color = "#8AB4F8";
    s.opacity = 0.6;
    return s;
}

// A null pulse_period_ms reads as none, just as an absent one does, and the default_* helpers must
// agree with the defaults the reader fills in.
TEST(InputRecords, DefaultsOfALeanStyle) {
    Json in = minimal_style();
    in["pulse_period_ms"] = nullptr;
    auto s = read_new_glow_style(in);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->edges, std::vector<std::string>{"top"});
    EXPECT_EQ(s->pulse, false);
    EXPECT_EQ(s->pulse_period_ms, std::nullopt);
    EXPECT_EQ(s->completion_effect, "none");
    EXPECT_EQ(s->fade_in_ms, 250);
    EXPECT_EQ(s->fade_out_ms, 250);
    EXPECT_EQ(s->name_position, "off");
    EXPECT_EQ(s->name_color, std::nullopt);
    EXPECT_EQ(default_name_position(), "off");
    EXPECT_EQ(default_completion_effect(), "none");
    EXPECT_EQ(default_fade_ms(), 250);
}

TEST(InputRecords, FullStyleAndSkippedMembers) {
    // Values the reader does not range-check pass as given: negative size, a colour name, an
    // unknown effect and position, a fade of int64 max. Unknown keys are skipped whatever they
    // hold, including a key that differs only in case and the empty key.
    const Json in = Json::parse(R"({
        "id": 9, "edges": ["top", "left", "diagonal"], "size_px": -5, "color": "red", "opacity": 1,
        "pulse": true, "pulse_period_ms": 1500, "completion_effect": "confetti", "fade_in_ms": 0,
        "fade_out_ms": 9223372036854775807, "name_position": "nowhere", "name_color": "#fff",
        "zzz": {"anything": [1, null, "x"]}, "Size_px": "ignored", "": null})");
    auto s = read_new_glow_style(in);
    ASSERT_TRUE(s) << s.error().message();
    NewGlowStyle expected;
    expected.edges = {"top", "left", "diagonal"};
    expected.size_px = -5;
    expected.color = "red";
    expected.opacity = 1.0;
    expected.pulse = true;
    expected.pulse_period_ms = 1500;
    expected.completion_effect = "confetti";
    expected.fade_in_ms = 0;
    expected.fade_out_ms = std::numeric_limits<std::int64_t>::max();
    expected.name_position = "nowhere";
    expected.name_color = "#fff";
    EXPECT_EQ(*s, expected);

    // A stored style's id left in the object changes nothing.
    Json with_id = minimal_style();
    with_id["id"] = 3;
    auto lean = read_new_glow_style(with_id);
    ASSERT_TRUE(lean) << lean.error().message();
    EXPECT_EQ(*lean, minimal_style_record());
}

// Each case sets one member of minimal_style to a JSON value and checks either that it reads or
// the exact error text. Integer members refuse floats even when they are whole, such as 120.0 or
// 1e3, while opacity accepts integers.
TEST(InputRecords, StyleValueRules) {
    struct Case {
        const char* key;
        const char* value;  // JSON text
        const char* error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"pulse", "1", "invalid type: integer `1`, expected a boolean"},
        {"pulse", "0", "invalid type: integer `0`, expected a boolean"},
        {"pulse", R"("true")", R"(invalid type: string "true", expected a boolean)"},
        {"pulse", "null", "invalid type: null, expected a boolean"},
        {"pulse", "false", ""},
        {"edges", R"("[\"top\"]")", R"(invalid type: string "[\"top\"]", expected a sequence)"},
        {"edges", R"(["top",1])", "invalid type: integer `1`, expected a string"},
        {"edges", R"({"top":true})", "invalid type: map, expected a sequence"},
        {"edges", "[]", ""},
        {"size_px", "120.5", "invalid type: floating point `120.5`, expected i64"},
        {"size_px", "120.0", "invalid type: floating point `120.0`, expected i64"},
        {"size_px", "1e3", "invalid type: floating point `1000.0`, expected i64"},
        {"size_px", R"("abc")", R"(invalid type: string "abc", expected i64)"},
        {"size_px", "true", "invalid type: boolean `true`, expected i64"},
        {"size_px", "[120]", "invalid type: sequence, expected i64"},
        {"size_px", "null", "invalid type: null, expected i64"},
        {"color", "null", "invalid type: null, expected a string"},
        {"color", "255", "invalid type: integer `255`, expected a string"},
        {"opacity", "1", ""},
        {"opacity", "-2", ""},
        {"opacity", R"("0.5")", R"(invalid type: string "0.5", expected f64)"},
        {"pulse_period_ms", "null", ""},
        {"pulse_period_ms", R"("800")", R"(invalid type: string "800", expected i64)"},
        {"pulse_period_ms", "800.5", "invalid type: floating point `800.5`, expected i64"},
        {"completion_effect", "null", "invalid type: null, expected a string"},
        {"fade_in_ms", "-1.5", "invalid type: floating point `-1.5`, expected i64"},
        {"name_position", "false", "invalid type: boolean `false`, expected a string"},
        {"name_color", "null", ""},
        {"name_color", "5", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        Json in = minimal_style();
        in[c.key] = Json::parse(c.value);
        auto s = read_new_glow_style(in);
        const std::string context = std::string(c.key) + " = " + c.value;
        // An empty error string marks the case as accepted.
        if (*c.error == '\0') {
            EXPECT_TRUE(s) << context << ": " << message_of(s);
        } else {
            EXPECT_EQ(message_of(s), c.error) << context;
        }
    }
}

TEST(InputRecords, WholeNumberOpacityReadsAsDouble) {
    Json in = minimal_style();
    // The integer 1 is widened to the double 1.0 for opacity.
    in["opacity"] = 1;
    auto s = read_new_glow_style(in);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->opacity, 1.0);
}

// Values above int64 max that still fit in an unsigned 64-bit integer fail as invalid value, and
// values beyond every integer type the parser holds arrive as floats and fail as invalid type; -0
// reads as 0.
TEST(InputRecords, IntegerLimits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;  // none: refused
        const char* error;
    };
    const std::vector<Case> cases = {
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
        {"0", 0, ""},
        {"-0", 0, ""},
        {"9223372036854775808", std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
        {"18446744073709551615", std::nullopt, "invalid value: integer `18446744073709551615`, expected i64"},
        // Beyond every integer type the parser keeps a float.
        {"-9223372036854775809", std::nullopt, "invalid type: floating point `-9223372036854775808.0`, expected i64"},
        {"18446744073709551616", std::nullopt, "invalid type: floating point `18446744073709551616.0`, expected i64"},
    };
    for (const auto& c : cases) {
        auto v = decode_value<std::int64_t>(Json::parse(c.text));
        if (c.value) {
            ASSERT_TRUE(v) << c.text << ": " << v.error().message();
            EXPECT_EQ(*v, *c.value) << c.text;
        } else {
            EXPECT_EQ(message_of(v), c.error) << c.text;
        }
        // The same rule inside a record.
        Json in = minimal_style();
        in["fade_in_ms"] = Json::parse(c.text);
        // Inside the record only acceptance is compared, not the message.
        EXPECT_EQ(read_new_glow_style(in).has_value(), c.value.has_value()) << c.text;
    }
}

// enabled has no default and must be a real boolean, while timeout_seconds reads as none both when
// absent and when null.
TEST(InputRecords, UpdateReminderEnabledAndTimeout) {
    auto full = read_update_reminder(sample_update());
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->id, 4);
    EXPECT_EQ(full->name, "Water");
    EXPECT_EQ(full->timeout_seconds, 60);
    EXPECT_TRUE(full->enabled);
    EXPECT_EQ(full->glow_style, minimal_style_record());

    Json without_enabled = sample_update();
    without_enabled.erase("enabled");
    EXPECT_EQ(message_of(read_update_reminder(without_enabled)), "missing field `enabled`");

    // The integers 0 and 1 and the string true are all refused, and only the expected-type phrase
    // is checked because the found part differs per value.
    for (const Json& enabled : {Json(0), Json(1), Json("true")}) {
        Json in = sample_update();
        in["enabled"] = enabled;
        auto r = read_update_reminder(in);
        ASSERT_FALSE(r) << enabled.dump();
        EXPECT_NE(r.error().message().find("expected a boolean"), std::string::npos) << r.error().message();
    }

    Json no_timeout = sample_update();
    no_timeout.erase("timeout_seconds");
    Json null_timeout = sample_update();
    null_timeout["timeout_seconds"] = nullptr;
    for (const Json& in : {no_timeout, null_timeout}) {
        auto r = read_update_reminder(in);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->timeout_seconds, std::nullopt);
    }
}

// A whole record that is neither an object nor an array fails with the record's struct name in the
// message. A nested style given as a string of object text is not parsed and fails the same way.
TEST(InputRecords, WholeRecordOfTheWrongType) {
    struct Case {
        Json value;
        std::string found;
    };
    const std::vector<Case> cases = {
        {Json("abc"), R"(string "abc")"},
        {Json(5), "integer `5`"},
        {Json(-5), "integer `-5`"},
        {Json(2.5), "floating point `2.5`"},
        {Json(nullptr), "null"},
        {Json(true), "boolean `true`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(read_new_reminder(c.value)), "invalid type: " + c.found + ", expected struct NewReminder");
        EXPECT_EQ(message_of(read_update_reminder(c.value)),
                  "invalid type: " + c.found + ", expected struct UpdateReminder");
        EXPECT_EQ(message_of(read_new_glow_style(c.value)),
                  "invalid type: " + c.found + ", expected struct NewGlowStyle");
    }
    Json nested = sample_reminder();
    nested["glow_style"] = R"({"edges":["top"]})";
    EXPECT_EQ(message_of(read_new_reminder(nested)),
              R"(invalid type: string "{\"edges\":[\"top\"]}", expected struct NewGlowStyle)");
}

// An array form of `n` elements taken from the front of `full`.
Json prefix(const Json& full, std::size_t n) {
    Json out = Json::array();
    // Positions past the end of full are filled with the string extra, so asking for one more than
    // full's size gives an array one element too long.
    for (std::size_t i = 0; i < n; ++i) out.push_back(i < full.size() ? full[i] : Json("extra"));
    return out;
}

// NewReminder takes 4 positional elements, UpdateReminder 6 and NewGlowStyle 11, of which the last
// five may be left off. Too short names the struct and its element count; too long says fewer
// elements were expected.
TEST(InputRecords, ArrayLengths) {
    const Json style = Json::parse(
        R"([["top"],120,"#8AB4F8",0.6,true,null,"flash",100,200,"ribbon","#000"])");
    // A null third element gives timeout_seconds none.
    const Json reminder = Json::array({"Water", "0 9 * * *", nullptr, style});
    const Json update = Json::array({4, "Water", "0 9 * * *", 60, false, style});

    struct Case {
        const char* record;
        std::size_t length;
        const char* error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"NewReminder", 0, "invalid length 0, expected struct NewReminder with 4 elements"},
        {"NewReminder", 3, "invalid length 3, expected struct NewReminder with 4 elements"},
        {"NewReminder", 4, ""},
        {"NewReminder", 5, "invalid length 5, expected fewer elements in array"},
        {"UpdateReminder", 4, "invalid length 4, expected struct UpdateReminder with 6 elements"},
        {"UpdateReminder", 5, "invalid length 5, expected struct UpdateReminder with 6 elements"},
        {"UpdateReminder", 6, ""},
        {"UpdateReminder", 7, "invalid length 7, expected fewer elements in array"},
        {"NewGlowStyle", 3, "invalid length 3, expected struct NewGlowStyle with 11 elements"},
        // pulse at position 4 has a default, pulse_period_ms at 5 is a required element.
        {"NewGlowStyle", 4, "invalid length 5, expected struct NewGlowStyle with 11 elements"},
        {"NewGlowStyle", 5, "invalid length 5, expected struct NewGlowStyle with 11 elements"},
        {"NewGlowStyle", 6, ""},
        {"NewGlowStyle", 9, ""},
        {"NewGlowStyle", 11, ""},
        {"NewGlowStyle", 12, "invalid length 12, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        const std::string record = c.record;
        std::string message;
        bool ok = false;
        if (record == "NewReminder") {
            auto r = read_new_reminder(prefix(reminder, c.length));
            ok = r.has_value();
            message = message_of(r);
        } else if (record == "UpdateReminder") {
            auto r = read_update_reminder(prefix(update, c.length));
            ok = r.has_value();
            message = message_of(r);
        } else {
            auto r = read_new_glow_style(prefix(style, c.length));
            ok = r.has_value();
            message = message_of(r);
        }
        // An empty error string marks the case as accepted.
        if (*c.error == '\0')
            EXPECT_TRUE(ok) << record << " of " << c.length << ": " << message;
        else
            EXPECT_EQ(message, c.error) << record << " of " << c.length;
    }
}

TEST(InputRecords, ArrayFormValues) {
    // A six-element style leaves the five trailing members at their defaults, while the full array
    // sets each member in position order.
    auto six = read_new_glow_style(Json::parse(R"([["top","left"],80,"#123456",0.5,true,null])"));
    ASSERT_TRUE(six) << six.error().message();
    NewGlowStyle expected;
    expected.edges = {"top", "left"};
    expected.size_px = 80;
    expected.color = "#123456";
    expected.opacity = 0.5;
    expected.pulse = true;
    EXPECT_EQ(*six, expected);

    auto full = read_new_glow_style(Json::parse(R"([[],1,"c",1,false,700,"flash",100,200,"ribbon","#000"])"));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->pulse_period_ms, 700);
    EXPECT_EQ(full->completion_effect, "flash");
    EXPECT_EQ(full->fade_in_ms, 100);
    EXPECT_EQ(full->fade_out_ms, 200);
    EXPECT_EQ(full->name_position, "ribbon");
    EXPECT_EQ(full->name_color, "#000");

    // An element fails before the length is looked at; null is none only where optional.
    EXPECT_EQ(message_of(read_new_reminder(Json::parse(R"([1,"c",null,[],"extra"])"))),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(message_of(read_new_glow_style(Json::parse(R"([["top"],1,"c",1,null,null])"))),
              "invalid type: null, expected a boolean");

    // Nested forms mix freely.
    Json mixed = Json::array({"Water", "0 9 * * *", 30, minimal_style()});
    auto r = read_new_reminder(mixed);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->timeout_seconds, 30);
    EXPECT_EQ(r->glow_style, minimal_style_record());
}

// Each case has several faults at once, and the test pins which single error the reader reports.
TEST(InputRecords, WhichErrorComesFirst) {
    struct Case {
        const char* record;
        const char* json;
        const char* error;
    };
    const std::vector<Case> cases = {
        // Members are read in key order: color < opacity < size_px.
        {"style", R"({"size_px":"big","color":1,"opacity":"x","edges":["top"]})",
         "invalid type: integer `1`, expected a string"},
        {"style", R"({"size_px":"big","opacity":"x","edges":["top"],"color":"c"})",
         R"(invalid type: string "x", expected f64)"},
        // A bad member beats a missing one.
        {"style", R"({"pulse":1})", "invalid type: integer `1`, expected a boolean"},
        // Missing fields are checked in table order, not key order.
        {"style", R"({"opacity":1})", "missing field `edges`"},
        {"style", R"({"edges":[],"opacity":1,"color":"c"})", "missing field `size_px`"},
        {"reminder", R"({"cron_expr":"* * * * *"})", "missing field `name`"},
        {"reminder", R"({"name":"n","cron_expr":"* * * * *"})", "missing field `glow_style`"},
        {"update", R"({"name":"n"})", "missing field `id`"},
        {"update", R"({"id":1,"name":"n","cron_expr":"c","glow_style":[["top"],1,"c",1,false,null]})",
         "missing field `enabled`"},
        // An error inside the nested style is reported as it is, even when fields
        // of the outer record are missing as well.
        {"reminder", R"({"glow_style":{"edges":["top"],"size_px":1,"opacity":1}})", "missing field `color`"},
        {"update", R"({"enabled":1,"glow_style":{}})", "invalid type: integer `1`, expected a boolean"},
        {"update", R"({"enabled":true,"glow_style":{}})", "missing field `edges`"},
        // Unknown members are skipped whatever they hold, before or after the bad one.
        {"reminder", R"({"a":[{}],"name":5,"zz":null})", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        const Json in = Json::parse(c.json);
        const std::string record = c.record;
        // Any record tag other than style or reminder goes to the update reader.
        const std::string message = record == "style"      ? message_of(read_new_glow_style(in))
                                    : record == "reminder" ? message_of(read_new_reminder(in))
                                                           : message_of(read_update_reminder(in));
        EXPECT_EQ(message, c.error) << c.json;
    }
}

// When a key repeats, the parser keeps only the last value, so only the final size_px is
// type-checked: a bad earlier value is replaced, and a bad later one fails.
TEST(InputRecords, DuplicateKeysLastOneCounts) {
    const std::string head = R"({"edges":["top"],"color":"c","opacity":1,)";
    auto good_last = read_new_glow_style(Json::parse(head + R"("size_px":"bad","size_px":10})"));
    ASSERT_TRUE(good_last) << good_last.error().message();
    EXPECT_EQ(good_last->size_px, 10);

    EXPECT_EQ(message_of(read_new_glow_style(Json::parse(head + R"("size_px":10,"size_px":"bad"})"))),
              R"(invalid type: string "bad", expected i64)");
}

// decode_value does no coercion between strings and other types. An optional maps null to none and
// otherwise reads the inner type with that type's errors, a Json value passes through unchanged,
// and the record types decode like their read_* functions.
TEST(InputRecords, ArgumentDecoders) {
    EXPECT_EQ(decode_value<bool>(Json(true)), true);
    EXPECT_EQ(message_of(decode_value<bool>(Json("false"))), R"(invalid type: string "false", expected a boolean)");
    EXPECT_EQ(message_of(decode_value<std::int64_t>(Json("7"))), R"(invalid type: string "7", expected i64)");
    // Non-ASCII text and a newline come back byte for byte.
    EXPECT_EQ(decode_value<std::string>(Json("läuft\n")), "läuft\n");
    EXPECT_EQ(message_of(decode_value<std::string>(Json::object())), "invalid type: map, expected a string");

    auto none = decode_value<std::optional<std::string>>(Json(nullptr));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, std::nullopt);
    auto some = decode_value<std::optional<std::string>>(Json("Water"));
    ASSERT_TRUE(some) << some.error().message();
    EXPECT_EQ(*some, "Water");
    EXPECT_EQ(message_of(decode_value<std::optional<std::string>>(Json(3))),
              "invalid type: integer `3`, expected a string");

    const Json any = Json::parse(R"({"b":[1,2.5,null],"a":"x"})");
    EXPECT_EQ(decode_value<Json>(any), any);
    EXPECT_EQ(decode_value<Json>(Json(nullptr)), Json(nullptr));

    auto reminder = decode_value<NewReminder>(sample_reminder());
    ASSERT_TRUE(reminder) << reminder.error().message();
    EXPECT_EQ(reminder->glow_style, minimal_style_record());
    auto style = decode_value<NewGlowStyle>(minimal_style());
    ASSERT_TRUE(style) << style.error().message();
    EXPECT_EQ(*style, minimal_style_record());
    EXPECT_EQ(message_of(decode_value<UpdateReminder>(sample_reminder())), "missing field `id`");
}

}  // namespace
}  // namespace vorlix
