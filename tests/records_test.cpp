// The JSON writer, the JSON form of the stored and result records, and the row readers
// against a real database built by the program's own migrations.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "embedded_migrations.hpp"
#include "json_write.hpp"
#include "records.hpp"
#include "sql/sqlite.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using ::testing::HasSubstr;

// Writes into an empty buffer, so the result is exactly the quoted, escaped JSON string.
std::string written_string(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    return out;
}

// Same as above for one double, so special values can be compared as whole text such as "null".
std::string written_double(double value) {
    std::string out;
    json::write_double(out, value);
    return out;
}

// ---- the writer ---------------------------------------------------------------------

TEST(RecordsJsonWrite, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir\\file", R"("C:\\dir\\file")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("a\0b", 3), R"("a\u0000b")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},  // DEL is not a JSON control character
        {"/", R"("/")"},
        {"Grüße ✓ 日本", "\"Grüße ✓ 日本\""},
        {R"(["top","left"])", R"("[\"top\",\"left\"]")"},
    };
    for (const auto& c : cases) EXPECT_EQ(written_string(c.in), c.out) << "input: " << c.in;
}

TEST(RecordsJsonWrite, EveryByteReadsBackUnchanged) {
    std::string all;
    // All ASCII bytes from 1 to 0x7f go in here. NUL is appended after the loop because the loop
    // starts at 1, and std::string keeps it as data.
    for (int b = 1; b < 0x80; ++b) all.push_back(static_cast<char>(b));
    all.push_back('\0');
    // These add UTF-8 sequences of two, three and four bytes, the last beyond the basic plane.
    all += "é€𝄞";
    // Parsing with nlohmann must give back the exact original string, so every escape written is
    // one a standard parser reads back.
    const auto parsed = nlohmann::json::parse(written_string(all));
    EXPECT_EQ(parsed.get<std::string>(), all);
}

TEST(RecordsJsonWrite, DoublesShortestWithDecimalPlace) {
    struct Case {
        double in;
        std::string out;
    };
    // Each double is printed in its shortest round-trip form, with ".0" added when that form has
    // no decimal point. 120.0 becomes "120.0", negative zero keeps its sign, and 0.1 + 0.2 needs
    // all 17 digits to read back.
    const std::vector<Case> cases = {
        {0.6, "0.6"},   {1.0, "1.0"},         {-3.0, "-3.0"}, {0.0, "0.0"}, {-0.0, "-0.0"},
        {120.0, "120.0"}, {1234.5, "1234.5"}, {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(written_double(c.in), c.out) << c.in;

    // NaN and both infinities have no JSON number form, so each is written as null.
    EXPECT_EQ(written_double(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(written_double(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(written_double(-std::numeric_limits<double>::infinity()), "null");
}

TEST(RecordsJsonWrite, DoublesReadBackAsTheSameFloat) {
    // The inputs are huge and tiny magnitudes, the smallest subnormal, 1e21, an integer-valued
    // double beyond 2^53, and the largest double. Each must come back from the parser as a float
    // that compares equal to the input.
    for (double v : {1e300, -1e-300, 5e-324, 1e21, 123456789012345680.0, 2.5e-7,
                     std::numeric_limits<double>::max()}) {
        const auto parsed = nlohmann::json::parse(written_double(v));
        // A float check is made because output with no exponent or decimal point would parse as an
        // integer instead.
        ASSERT_TRUE(parsed.is_number_float()) << written_double(v);
        EXPECT_EQ(parsed.get<double>(), v);
    }
}

TEST(RecordsJsonWrite, IntegersAtTheirLimits) {
    std::string out;
    // Integers print as plain decimals, including the int64 minimum, whose magnitude does not fit
    // in int64, and the uint32 maximum.
    json::write_value(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    json::write_value(out, std::numeric_limits<std::int64_t>::max());
    out += ' ';
    json::write_value(out, std::numeric_limits<std::uint32_t>::max());
    out += ' ';
    json::write_value(out, std::int32_t{-7});
    EXPECT_EQ(out, "-9223372036854775808 9223372036854775807 4294967295 -7");
}

TEST(RecordsJsonWrite, ObjectsAndArraysAreCompact) {
    std::string out;
    json::ObjectWriter o(out);
    // Fields are separated by commas with no whitespace, and an empty optional is written as null.
    // field_with hands the raw buffer to a callback, which here writes a nested array.
    o.field("s", "x").field("n", std::optional<std::int64_t>()).field("b", false).field("d", 2.0);
    o.field_with("list", [](std::string& buf) {
        json::write_array(buf, std::vector<int>{1, 2}, [](std::string& b, int v) { json::write_value(b, v); });
    });
    o.field_with("empty", [](std::string& buf) {
        json::write_array(buf, std::vector<int>{}, [](std::string& b, int v) { json::write_value(b, v); });
    });
    // Nothing is appended for the object's own closing brace until close is called.
    o.close();
    EXPECT_EQ(out, R"({"s":"x","n":null,"b":false,"d":2.0,"list":[1,2],"empty":[]})");
    std::string empty;
    // An object closed with no fields still comes out as "{}".
    json::ObjectWriter(empty).close();
    EXPECT_EQ(empty, "{}");
}

// ---- record JSON ----------------------------------------------------------------------

GlowStyle sample_style() {
    // Every field is filled so that the member order can be checked. pulse_period_ms and
    // name_color are left empty to show nulls.
    GlowStyle s;
    s.id = 3;
    // The edges are a JSON array held as text, so to_json must write them as an escaped string and
    // not embed them as an array.
    s.edges = R"(["top","left"])";
    s.size_px = 120;
    s.color = "#8AB4F8";
    s.opacity = 0.6;
    s.pulse = 1;
    s.pulse_period_ms = std::nullopt;
    s.completion_effect = "ripple";
    s.fade_in_ms = 250;
    s.fade_out_ms = 400;
    s.name_position = "corner-tl";
    s.name_color = std::nullopt;
    return s;
}

Reminder sample_reminder() {
    Reminder r;
    r.id = 11;
    // The quotes in the name test escaping inside a record.
    r.name = "Stretch \"now\"";
    r.cron_expr = "*/30 9-17 * * 1-5";
    // The timeout is left empty so it is written as null, unless a test sets it.
    r.timeout_seconds = std::nullopt;
    r.glow_style_id = 3;
    r.enabled = 1;
    r.created_at = "2024-05-01T08:00:00+00:00";
    // A fractional-second timestamp is passed through as text, unchanged.
    r.updated_at = "2024-05-01T08:00:00.5+00:00";
    return r;
}

TEST(RecordsJson, GlowStyleMembersInOrderWithNulls) {
    // Members follow field order, opacity 0.6 prints as 0.6, and each empty optional becomes null.
    EXPECT_EQ(to_json(sample_style()),
              R"({"id":3,"edges":"[\"top\",\"left\"]","size_px":120,"color":"#8AB4F8","opacity":0.6,)"
              R"("pulse":1,"pulse_period_ms":null,"completion_effect":"ripple","fade_in_ms":250,)"
              R"("fade_out_ms":400,"name_position":"corner-tl","name_color":null})");

    GlowStyle set = sample_style();
    set.opacity = 1.0;
    set.pulse = 0;
    set.pulse_period_ms = 1500;
    set.name_color = "#ffffff";
    const auto parsed = nlohmann::json::parse(to_json(set));
    // An opacity of exactly 1.0 keeps its decimal place, so a JSON reader still sees a float.
    EXPECT_TRUE(parsed["opacity"].is_number_float());
    EXPECT_THAT(to_json(set), HasSubstr(R"("opacity":1.0,"pulse":0,"pulse_period_ms":1500,)"));
    EXPECT_THAT(to_json(set), HasSubstr(R"("name_color":"#ffffff"})"));
}

TEST(RecordsJson, ReminderWithStyleNestsTheStyleLast) {
    ReminderWithStyle rs{sample_reminder(), sample_style()};
    rs.reminder.timeout_seconds = 90;
    // The style is nested as the final member, "glow_style", and its text is identical to the
    // style's own to_json output.
    EXPECT_EQ(to_json(rs), R"({"id":11,"name":"Stretch \"now\"","cron_expr":"*/30 9-17 * * 1-5",)"
                           R"("timeout_seconds":90,"glow_style_id":3,"enabled":1,)"
                           R"("created_at":"2024-05-01T08:00:00+00:00",)"
                           R"("updated_at":"2024-05-01T08:00:00.5+00:00","glow_style":)" +
                               to_json(sample_style()) + "}");
    rs.reminder.timeout_seconds = std::nullopt;
    rs.reminder.enabled = 0;
    EXPECT_THAT(to_json(rs), HasSubstr(R"("timeout_seconds":null,"glow_style_id":3,"enabled":0,)"));
}

TEST(RecordsJson, PayloadsAndResults) {
    struct Case {
        std::string written;
        std::string expected;
    };
    // The MonitorInfo cases cover negative coordinates and a width at the uint32 maximum. Other
    // cases check that a zero average is still written as 0.0 and that a newline in the notes is
    // escaped as \n.
    const std::vector<Case> cases = {
        {to_json(FirePayload{5, 11, "2024-05-01T09:30:00+00:00"}),
         R"({"firing_id":5,"reminder_id":11,"fired_at":"2024-05-01T09:30:00+00:00"})"},
        {to_json(DismissBeginPayload{5}), R"({"firing_id":5})"},
        {to_json(DismissedPayload{7, "shortcut"}), R"({"firing_id":7,"method":"shortcut"})"},
        {to_json(MonitorInfo{"DP-1@2560x1440+-2560,0", "DP-1", -2560, 0, 2560, 1440, 1.0, true}),
         R"({"id":"DP-1@2560x1440+-2560,0","name":"DP-1","x":-2560,"y":0,"width":2560,"height":1440,)"
         R"("scale_factor":1.0,"is_primary":true})"},
        {to_json(MonitorInfo{"k", "k", 0, -1, 4294967295u, 1, 1.25, false}),
         R"({"id":"k","name":"k","x":0,"y":-1,"width":4294967295,"height":1,"scale_factor":1.25,)"
         R"("is_primary":false})"},
        {to_json(UpdateInfo{"0.1.0", std::nullopt, false, std::nullopt, std::nullopt}),
         R"({"current_version":"0.1.0","latest_version":null,"update_available":false,"notes":null,)"
         R"("pub_date":null})"},
        {to_json(UpdateInfo{"0.1.0", "0.2.0", true, "fixes\nmore", "2024-06-01T00:00:00Z"}),
         R"({"current_version":"0.1.0","latest_version":"0.2.0","update_available":true,)"
         R"("notes":"fixes\nmore","pub_date":"2024-06-01T00:00:00Z"})"},
        {to_json(StatsSummary{0, 0.0, 0}),
         R"({"total_completed":0,"avg_time_to_dismiss_ms":0.0,"today_completed":0})"},
        {to_json(StatsSummary{3, 1666.6666666666667, 1}),
         R"({"total_completed":3,"avg_time_to_dismiss_ms":1666.6666666666667,"today_completed":1})"},
        {to_json(DailyStat{"2024-05-01", 2, 3500}),
         R"({"date":"2024-05-01","completed_count":2,"total_time_to_dismiss_ms":3500})"},
        {to_json(CreatedId{42}), R"({"id":42})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(RecordsJson, Lists) {
    // Each empty list type is written as "[]".
    EXPECT_EQ(to_json(std::vector<ReminderWithStyle>{}), "[]");
    EXPECT_EQ(to_json(std::vector<GlowStyle>{}), "[]");
    EXPECT_EQ(to_json(std::vector<MonitorInfo>{}), "[]");
    EXPECT_EQ(to_json(std::vector<DailyStat>{}), "[]");
    // Elements are joined by commas with no spaces, and each one is written in its single-record
    // form.
    EXPECT_EQ(to_json(std::vector<DailyStat>{{"2024-05-01", 1, 10}, {"2024-05-02", 0, 0}}),
              R"([{"date":"2024-05-01","completed_count":1,"total_time_to_dismiss_ms":10},)"
              R"({"date":"2024-05-02","completed_count":0,"total_time_to_dismiss_ms":0}])");
}

// ---- row readers ----------------------------------------------------------------------

// The joined listing row, ids under their aliases.
constexpr std::string_view kListing =
    "SELECT r.id AS r_id, r.name, r.cron_expr, r.timeout_seconds, r.glow_style_id, r.enabled, "
    "r.created_at, r.updated_at, g.id AS g_id, g.edges, g.size_px, g.color, g.opacity, g.pulse, "
    "g.pulse_period_ms, g.completion_effect, g.fade_in_ms, g.fade_out_ms, g.name_position, g.name_color "
    "FROM reminders r JOIN glow_styles g ON g.id = r.glow_style_id ORDER BY r.id";

// Each test gets a fresh database in its own temp directory, with the embedded migrations applied
// in order. Tables and column defaults therefore come from the program's real schema.
class RecordsRows : public ::testing::Test {
protected:
    void SetUp() override {
        sql::ConnectOptions options;
        options.path = dir_ / "vorlix.sqlite";
        auto conn = sql::Connection::open(options);
        ASSERT_TRUE(conn) << conn.error().chain();
        db_ = std::move(*conn);
        // Migrations run one script at a time. On failure, the message names that migration's
        // description, and the ASSERT stops SetUp.
        for (const auto& m : embedded_migrations()) {
            auto applied = db_->execute_script(m.sql);
            ASSERT_TRUE(applied) << m.description << ": " << applied.error().chain();
        }
    }

    // Runs one statement and returns its last_insert_rowid. On failure it records a non-fatal test
    // failure and returns 0. For UPDATE statements the return value is simply ignored.
    std::int64_t exec(std::string_view sql, const sql::Params& params = {}) {
        auto done = db_->execute(sql, params);
        EXPECT_TRUE(done) << done.error().chain();
        return done ? done->last_insert_rowid : 0;
    }

    // A style with the column defaults but for the given edges and opacity.
    std::int64_t insert_style(std::string_view edges, double opacity) {
        // Every other column takes its default from the migrations, which
        // GlowStyleRowWithDefaultsAndNulls checks.
        return exec("INSERT INTO glow_styles (edges, opacity) VALUES (?1, ?2)", {sql::bind(edges), sql::bind(opacity)});
    }

    std::int64_t insert_reminder(std::string_view name, std::int64_t style, std::optional<std::int64_t> timeout) {
        // Placeholders bind ?1 to the name, ?2 to the timeout and ?3 to the style. An empty
        // timeout is stored as NULL and reads back empty. The cron text and timestamps are fixed.
        return exec(
            "INSERT INTO reminders (name, cron_expr, timeout_seconds, glow_style_id, enabled, created_at, updated_at) "
            "VALUES (?1, '0 9 * * *', ?2, ?3, 1, '2024-05-01T08:00:00+00:00', '2024-05-02T08:00:00+00:00')",
            {sql::bind(name), sql::bind(timeout), sql::bind(style)});
    }

    Result<std::vector<ReminderWithStyle>> listing() {
        // Each joined row is read with read_reminder_with_style_row. The whole result is an error
        // as soon as any one row fails.
        return db_->fetch_all<ReminderWithStyle>(kListing, {}, read_reminder_with_style_row);
    }

    // dir_ is declared before db_, so it is destroyed after it. The connection therefore closes
    // before the temporary directory goes away.
    testing::TempDir dir_;
    std::unique_ptr<sql::Connection> db_;
};

TEST_F(RecordsRows, GlowStyleRowWithDefaultsAndNulls) {
    // Only edges and opacity are given, so every other expected value below is a migration
    // default. The nullable columns are expected to read back empty.
    const auto id = insert_style(R"(["top","left"])", 0.6);
    auto style = db_->fetch_one<GlowStyle>("SELECT * FROM glow_styles WHERE id = ?1", {sql::bind(id)},
                                           read_glow_style_row);
    ASSERT_TRUE(style) << style.error().chain();
    GlowStyle expected;
    expected.id = id;
    expected.edges = R"(["top","left"])";
    expected.size_px = 120;
    expected.color = "#8AB4F8";
    expected.opacity = 0.6;
    expected.pulse = 0;
    expected.completion_effect = "none";
    expected.fade_in_ms = 250;
    expected.fade_out_ms = 250;
    expected.name_position = "off";
    // The whole struct is compared, so any field that is read wrongly fails the test.
    EXPECT_EQ(*style, expected);
    EXPECT_THAT(to_json(*style), HasSubstr(R"("edges":"[\"top\",\"left\"]")"));
    EXPECT_THAT(to_json(*style), HasSubstr(R"("pulse_period_ms":null)"));
    EXPECT_THAT(to_json(*style), HasSubstr(R"("name_color":null})"));
}

TEST_F(RecordsRows, IntegerWrittenIntoOpacityReadsAsDouble) {
    // The REAL column turns an integer into a float, so the style lists 1.0.
    const auto id = exec("INSERT INTO glow_styles (opacity, pulse, pulse_period_ms, name_color) VALUES (1, 1, 800, '#fff')");
    auto style = db_->fetch_one<GlowStyle>("SELECT * FROM glow_styles WHERE id = ?1", {sql::bind(id)},
                                           read_glow_style_row);
    ASSERT_TRUE(style) << style.error().chain();
    EXPECT_EQ(style->opacity, 1.0);
    EXPECT_EQ(style->pulse_period_ms, 800);
    EXPECT_EQ(style->name_color, "#fff");
    EXPECT_THAT(to_json(*style), HasSubstr(R"("opacity":1.0,"pulse":1,"pulse_period_ms":800,)"));
}

TEST_F(RecordsRows, ReminderRowWithoutTimeout) {
    const auto style = insert_style(R"(["top"])", 0.6);
    const auto id = insert_reminder("Water", style, std::nullopt);
    auto r = db_->fetch_one<Reminder>("SELECT * FROM reminders WHERE id = ?1", {sql::bind(id)}, read_reminder_row);
    ASSERT_TRUE(r) << r.error().chain();
    // The aggregate follows Reminder's field order: id, name, cron, timeout, style id, enabled,
    // created, updated.
    EXPECT_EQ(*r, (Reminder{id, "Water", "0 9 * * *", std::nullopt, style, 1, "2024-05-01T08:00:00+00:00",
                            "2024-05-02T08:00:00+00:00"}));
}

TEST_F(RecordsRows, ListingCarriesEachStyleUnderItsAlias) {
    // Styles inserted first so that style ids and reminder ids differ.
    insert_style(R"(["bottom"])", 0.3);
    const auto s1 = insert_style(R"(["top"])", 0.6);
    const auto s2 = insert_style(R"(["left","right"])", 0.9);
    const auto r1 = insert_reminder("Water", s1, std::nullopt);
    const auto r2 = insert_reminder("Stretch", s2, 300);

    auto rows = listing();
    ASSERT_TRUE(rows) << rows.error().chain();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].reminder.id, r1);
    EXPECT_EQ((*rows)[1].reminder.timeout_seconds, 300);
    EXPECT_EQ((*rows)[1].glow_style.edges, R"(["left","right"])");

    // These checks run on the parsed JSON. Each nested style id must match its row's
    // glow_style_id, enabled must stay an integer rather than a boolean, and edges must stay a
    // string.
    const auto parsed = nlohmann::json::parse(to_json(*rows));
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["id"], r1);
    EXPECT_EQ(parsed[1]["id"], r2);
    EXPECT_TRUE(parsed[0]["timeout_seconds"].is_null());
    for (const auto& item : parsed) {
        EXPECT_EQ(item["glow_style"]["id"], item["glow_style_id"]);
        EXPECT_TRUE(item["enabled"].is_number_integer());
        EXPECT_TRUE(item["glow_style"]["edges"].is_string());
    }
    EXPECT_EQ(parsed[0]["glow_style"]["id"], s1);
    EXPECT_EQ(parsed[1]["glow_style"]["id"], s2);
}

TEST_F(RecordsRows, EmptyListingIsEmptyArray) {
    // With no reminders, the joined query returns no rows, which is a success and not an error.
    auto rows = listing();
    ASSERT_TRUE(rows) << rows.error().chain();
    EXPECT_EQ(to_json(*rows), "[]");
}

TEST_F(RecordsRows, MisfittingValueFailsTheWholeListing) {
    const auto style = insert_style(R"(["top"])", 0.6);
    insert_reminder("Fine", style, std::nullopt);
    const auto bad_style = insert_style(R"(["top"])", 0.6);
    insert_reminder("Broken", bad_style, std::nullopt);
    // INTEGER affinity keeps a text that is no number as text.
    exec("UPDATE glow_styles SET size_px = 'big' WHERE id = ?1", {sql::bind(bad_style)});

    // Only the second row is bad, yet fetch_all returns no rows at all, only an error that names
    // the column.
    auto rows = listing();
    ASSERT_FALSE(rows);
    EXPECT_THAT(rows.error().message(), HasSubstr("size_px"));
}

TEST_F(RecordsRows, FirstFailingColumnInFieldOrderIsReported) {
    struct Case {
        std::string update;  // breaks one or more columns of the style row
        std::string column;
    };
    // Each case breaks one or more columns: integer columns given text, the REAL given text, TEXT
    // columns given blobs, and an integer column given a non-integral real. The error names the
    // first broken column in the reader's field order.
    const std::vector<Case> cases = {
        {"pulse = 'yes', size_px = 'big'", "size_px"},     // size_px is read before pulse
        {"pulse = 'yes', name_color = x'00'", "pulse"},
        {"opacity = 'high'", "opacity"},
        {"color = x'07'", "color"},  // TEXT affinity would turn a number into text
        {"pulse_period_ms = 1.5", "pulse_period_ms"},
        {"name_color = x'00'", "name_color"},
    };
    for (const auto& c : cases) {
        // A new style row for each case keeps the earlier corruptions from affecting later cases.
        const auto id = insert_style(R"(["top"])", 0.6);
        exec("UPDATE glow_styles SET " + c.update + " WHERE id = ?1", {sql::bind(id)});
        auto style = db_->fetch_one<GlowStyle>("SELECT * FROM glow_styles WHERE id = ?1", {sql::bind(id)},
                                               read_glow_style_row);
        ASSERT_FALSE(style) << c.update;
        // The column name is matched inside backticks, so one name that is a substring of another
        // cannot match by accident.
        EXPECT_THAT(style.error().message(), HasSubstr("`" + c.column + "`")) << c.update;
    }
}

TEST_F(RecordsRows, MissingColumnNamedExtraColumnsIgnored) {
    const auto style = insert_style(R"(["top"])", 0.6);
    const auto id = insert_reminder("Water", style, 60);

    // Columns are looked up by name. With only id and name selected, the error names cron_expr,
    // which the reader needs first among those missing.
    auto partial = db_->fetch_one<Reminder>("SELECT id, name FROM reminders WHERE id = ?1", {sql::bind(id)},
                                            read_reminder_row);
    ASSERT_FALSE(partial);
    EXPECT_THAT(partial.error().message(), HasSubstr("cron_expr"));

    // The plain table id is not the joined row's alias.
    auto unaliased = db_->fetch_one<ReminderWithStyle>("SELECT * FROM reminders", {}, read_reminder_with_style_row);
    // SELECT * yields `id` rather than the alias `r_id`, so the joined reader stops at r_id.
    ASSERT_FALSE(unaliased);
    EXPECT_THAT(unaliased.error().message(), HasSubstr("r_id"));

    // Extra columns are ignored, whatever their names and positions.
    auto wide = db_->fetch_one<Reminder>("SELECT *, 'x' AS extra, 2 AS more FROM reminders WHERE id = ?1",
                                         {sql::bind(id)}, read_reminder_row);
    ASSERT_TRUE(wide) << wide.error().chain();
    EXPECT_EQ(wide->timeout_seconds, 60);
}

TEST_F(RecordsRows, DailyStatRows) {
    // The second row's completed_count is stored as the text 'many'.
    exec("INSERT INTO stats_daily (date, completed_count, total_time_to_dismiss_ms) VALUES "
         "('2024-05-01', 2, 3500), ('2024-05-02', 'many', 0)");
    // The good row alone reads fine. Only the fetch_all over both rows fails, and its error names
    // completed_count.
    auto good = db_->fetch_one<DailyStat>("SELECT * FROM stats_daily WHERE date = '2024-05-01'", {},
                                          read_daily_stat_row);
    ASSERT_TRUE(good) << good.error().chain();
    EXPECT_EQ(*good, (DailyStat{"2024-05-01", 2, 3500}));

    auto all = db_->fetch_all<DailyStat>("SELECT * FROM stats_daily ORDER BY date", {}, read_daily_stat_row);
    ASSERT_FALSE(all);
    EXPECT_THAT(all.error().message(), HasSubstr("completed_count"));
}

}  // namespace
}  // namespace vorlix
