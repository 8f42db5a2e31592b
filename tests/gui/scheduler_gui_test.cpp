// The scheduler in real time on a real X server: a reminder due every minute fires at the
// next minute boundary and its glow windows appear; closing the channel ends the engine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "db.hpp"
#include "gui_support.hpp"
#include "overlay/state.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/engine.hpp"
#include "shell/embedded_pages.hpp"
#include "support.hpp"
#include "time_util.hpp"

namespace vorlix::testing {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

struct FiringRow {
    std::int64_t id = 0;
    std::string fired_at;
};

std::optional<FiringRow> first_firing(const sql::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::nullopt;
    auto row = (*conn)->fetch_optional<FiringRow>("SELECT id, fired_at FROM firings ORDER BY id LIMIT 1", {},
                                                  [](const sql::Row& r) -> Result<FiringRow> {
                                                      VX_TRY(auto id, r.get_i64("id"));
                                                      VX_TRY(auto at, r.get_text("fired_at"));
                                                      return FiringRow{id, at};
                                                  });
    return row ? *row : std::nullopt;
}

std::optional<std::string> window_with_prefix(const std::string& prefix) {
    for (const auto& label : app().window_labels())
        if (label.starts_with(prefix)) return label;
    return std::nullopt;
}

TEST(SchedulerGui, AReminderFiresAtTheNextMinuteAndItsGlowIsOnScreen) {
    TempDir tmp;
    auto pool = db::init_db(tmp.path());
    ASSERT_TRUE(pool) << pool.error().chain();
    ASSERT_TRUE(pool->execute(
        "INSERT INTO reminders (name, cron_expr, glow_style_id, created_at, updated_at) "
        "VALUES ('Stretch', '* * * * *', 1, 't', 't')"));

    ASSERT_TRUE(open_settings_window());

    runtime::Runtime rt(2);
    auto [tx, rx] = scheduler::signal_channel();
    std::optional<scheduler::SignalSender> sender(std::move(tx));
    auto box = std::make_shared<scheduler::SignalReceiver>(std::move(rx));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto overlay = overlay::OverlayState::create();
    // Used only when the test fails early: the runtime must not wait for the engine forever.
    std::stop_source stop;
    struct StopOnExit {
        std::stop_source& s;
        ~StopOnExit() { s.request_stop(); }
    } stop_on_exit{stop};

    // Too close to a boundary, the first rebuild could come after it: start past it instead.
    if (ceil<minutes>(system_clock::now()) - system_clock::now() < 3s) {
        const auto past = ceil<minutes>(system_clock::now()) + 100ms;
        (void)app().run_until([&] { return system_clock::now() > past; }, 5s);
    }
    const auto started = system_clock::now();
    rt.spawn([&rt, box, ended, overlay, db = *pool, token = stop.get_token()] {
        scheduler::run_engine(rt, app(), db, std::move(*box), overlay, scheduler::real_engine_clock(), token);
        *ended = true;
    });

    // The firing is written at the boundary; the glow's work runs on this (the main) thread.
    std::optional<FiringRow> firing;
    ASSERT_TRUE(app().run_until([&] { return (firing = first_firing(*pool)).has_value(); }, 75s));
    const auto fired = parse_rfc3339(firing->fired_at);
    ASSERT_TRUE(fired) << firing->fired_at;
    const auto fired_at = *fired->time_point();
    const auto boundary = ceil<minutes>(started);
    EXPECT_GE(fired_at, boundary) << firing->fired_at;
    EXPECT_LT(fired_at, boundary + 1s) << firing->fired_at;

    const std::string prefix = "overlay-" + std::to_string(firing->id) + "-";
    std::optional<std::string> glow;
    EXPECT_TRUE(app().run_until([&] { return (glow = window_with_prefix(prefix)).has_value(); }, 20s));

    // The last sender goes: the engine ends by itself, with no stop request.
    sender.reset();
    EXPECT_TRUE(app().run_until([&] { return ended->load(); }, 10s));

    if (glow) (void)app().close(*glow);
    (void)app().close("settings");
}

}  // namespace
}  // namespace vorlix::testing
