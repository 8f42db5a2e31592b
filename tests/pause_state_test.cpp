// The pause state: its texts, its stored form in `settings`, and its restoration.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "scheduler/pause.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using testing::open_db;

using namespace std::chrono;
using namespace std::chrono_literals;
using scheduler::Indefinite;
using scheduler::PauseState;
using scheduler::Running;
using scheduler::Until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A whole-second instant, 2026-12-14 15:30:00 UTC, so any fraction in a case's text comes only
// from the added duration.
const system_clock::time_point kHalfPast = sys_days(2026y / December / 14) + 15h + 30min;

class PauseStateStore : public ::testing::Test {
protected:
    // Returns the raw text of the pause_until row, nullopt when there is none, and a marker text
    // on a failed connection or query, so such failures never match an expected value.
    std::optional<std::string> stored() const {
        auto conn = pool.acquire();
        if (!conn) return "(no connection)";
        auto row = (*conn)->fetch_optional<std::string>("SELECT value FROM settings WHERE key = 'pause_until'", {},
                                                        [](const sql::Row& r) { return r.get_text("value"); });
        return row ? *row : "(query failed)";
    }
    // INSERT OR REPLACE overwrites an earlier row for the key, so each store leaves one row.
    void store(const std::string& value) {
        ASSERT_TRUE(pool.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('pause_until', ?1)",
                                 {sql::bind(value)}));
    }
    PauseState load(system_clock::time_point now) {
        // The clock is a fixed instant, so a stored end can be placed just before, at or after
        // now.
        return scheduler::load_pause(pool, [now] { return now; });
    }
    // After the rename every statement on settings fails with no such table, which the failure
    // test relies on.
    void break_settings() { ASSERT_TRUE(pool.execute("ALTER TABLE settings RENAME TO settings_gone")); }

    // Members initialise in declaration order, so the directory exists before open_db runs, and
    // are destroyed in reverse, so the pool goes before the directory.
    testing::TempDir dir;
    testing::LogCapture log{"vorlix_lib::scheduler=debug"};
    sql::Pool pool = open_db(dir.path());
};

TEST(PauseState, DebugAndLogTextsShowTheFewestFractionDigits) {
    struct Case {
        system_clock::duration extra;
        const char* debug;
        const char* log;
    };
    // The fraction is padded to the fewest of 3, 6 or 9 digits that hold it: 250 ms gives .250, 1
    // us gives .000001, 7 ns gives .000000007, and whole seconds get none.
    const Case cases[] = {
        {0ns, "Until(2026-12-14T15:30:00Z)", "2026-12-14 15:30:00 UTC"},
        {250ms, "Until(2026-12-14T15:30:00.250Z)", "2026-12-14 15:30:00.250 UTC"},
        {1us, "Until(2026-12-14T15:30:00.000001Z)", "2026-12-14 15:30:00.000001 UTC"},
        {7ns, "Until(2026-12-14T15:30:00.000000007Z)", "2026-12-14 15:30:00.000000007 UTC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scheduler::debug_text(Until{kHalfPast + c.extra}), c.debug);
        EXPECT_EQ(scheduler::utc_log_text(kHalfPast + c.extra), c.log);
    }
    EXPECT_EQ(scheduler::debug_text(Running{}), "Running");
    EXPECT_EQ(scheduler::debug_text(Indefinite{}), "Indefinite");
}

TEST_F(PauseStateStore, SaveWritesTheJsonTextOfTheState) {
    struct Case {
        PauseState state;
        std::optional<std::string> value;
    };
    // The value is JSON text, quotes included, with a +00:00 offset; saving Running deletes the
    // row.
    const std::vector<Case> cases = {
        {Indefinite{}, R"("indefinite")"},
        {Until{kHalfPast}, R"("2026-12-14T15:30:00+00:00")"},
        {Until{kHalfPast + 250ms}, R"("2026-12-14T15:30:00.250+00:00")"},
        {Until{kHalfPast + 1us}, R"("2026-12-14T15:30:00.000001+00:00")"},
        {Until{kHalfPast + 1ns}, R"("2026-12-14T15:30:00.000000001+00:00")"},
        {Running{}, std::nullopt},
        {Running{}, std::nullopt},  // nothing left to delete is fine
    };
    for (const auto& c : cases) {
        const auto saved = scheduler::save_pause(pool, c.state);
        ASSERT_TRUE(saved) << saved.error().chain();
        EXPECT_EQ(stored(), c.value) << scheduler::debug_text(c.state);
    }
    // The capture takes scheduler lines from debug up, so successful saves log nothing at all.
    EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(PauseStateStore, WhatIsSavedLoadsBackWhileItLiesAhead) {
    for (const nanoseconds extra : {0ns, 250ns, 1000ns, 999'999'999ns}) {
        const PauseState state = Until{kHalfPast + extra};
        ASSERT_TRUE(scheduler::save_pause(pool, state));
        // Loading one nanosecond before the base instant puts every saved end ahead, so even 0 ns
        // round-trips; 999'999'999 ns checks that nine fraction digits survive.
        EXPECT_EQ(load(kHalfPast - 1ns), state) << extra.count();
    }
    ASSERT_TRUE(scheduler::save_pause(pool, Indefinite{}));
    EXPECT_EQ(load(kHalfPast), PauseState{Indefinite{}});
}

TEST_F(PauseStateStore, LoadRestoresTheStateAndDeletesOnlyAnEndThatHasPassed) {
    struct Case {
        const char* what;
        std::optional<std::string> value;
        PauseState state;
        bool row_stays;
    };
    const system_clock::time_point now = kHalfPast;
    // An unreadable value reads as Running and its row stays; only an end at or before now counts
    // as passed and is deleted, as "just now" shows. The offsets convert to UTC: 16:31:00.5+01:00
    // is 15:31:00.5, and 10:00-05:31 is 15:31, both a minute ahead.
    const std::vector<Case> cases = {
        {"no row", std::nullopt, Running{}, false},
        {"indefinite", R"("indefinite")", Indefinite{}, true},
        {"not JSON", "indefinite", Running{}, true},
        {"other letter case", R"("INDEFINITE")", Running{}, true},
        {"a number", "42", Running{}, true},
        {"not a time", R"("soon")", Running{}, true},
        {"an impossible date", R"("2026-02-30T10:00:00+00:00")", Running{}, true},
        {"a minute ahead", R"("2026-12-14T15:31:00+00:00")", Until{now + 1min}, true},
        {"another offset", R"("2026-12-14T16:31:00.5+01:00")", Until{now + 1min + 500ms}, true},
        {"lower-case t and z", R"("2026-12-14t15:31:00z")", Until{now + 1min}, true},
        {"negative offset", R"("2026-12-14T10:00:00-05:31")", Until{now + 1min}, true},
        {"just now", R"("2026-12-14T15:30:00+00:00")", Running{}, false},
        {"a nanosecond ago", R"("2026-12-14T15:29:59.999999999Z")", Running{}, false},
        {"far in the past", R"("1200-01-01T00:00:00Z")", Running{}, false},
        // Beyond what the clock holds: still later than any now.
        {"far in the future", R"("4000-01-01T00:00:00Z")", Until{system_clock::time_point::max()}, true},
    };
    // Each case starts with the row removed, so a row kept or deleted by the previous load cannot
    // carry over.
    for (const auto& c : cases) {
        ASSERT_TRUE(pool.execute("DELETE FROM settings WHERE key = 'pause_until'"));
        if (c.value) store(*c.value);
        EXPECT_EQ(load(now), c.state) << c.what;
        EXPECT_EQ(stored(), c.row_stays ? c.value : std::nullopt) << c.what;
    }
    EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(PauseStateStore, FailuresCarryTheirContextAndALoadFailureMeansRunning) {
    // Clearing with no row in place still succeeds.
    ASSERT_TRUE(scheduler::clear_pause(pool));  // no row: still a success
    store(R"("indefinite")");
    break_settings();

    struct Case {
        const char* what;
        Result<void> result;
        const char* context;
    };
    // The results are taken while the vector is built, after the rename, in the listed order;
    // saving Running goes through the clear path and carries its context.
    const std::vector<Case> cases = {
        {"save indefinite", scheduler::save_pause(pool, Indefinite{}), "save pause setting"},
        {"save until", scheduler::save_pause(pool, Until{kHalfPast}), "save pause setting"},
        {"save running", scheduler::save_pause(pool, Running{}), "clear pause setting"},
        {"clear", scheduler::clear_pause(pool), "clear pause setting"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_THAT(c.result.error().frames(), ElementsAre(c.context, StartsWith("no such table: settings")))
            << c.what;
    }

    // A failed load is logged once as a warning and yields Running.
    EXPECT_EQ(load(kHalfPast), PauseState{Running{}});
    EXPECT_THAT(log.messages(),
                ElementsAre(StartsWith(" WARN scheduler: load pause state failed: load pause setting: no such table")));
}

}  // namespace
}  // namespace vorlix
