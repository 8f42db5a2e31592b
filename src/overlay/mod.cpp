#include "overlay/mod.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app_state.hpp"
#include "logging.hpp"
#include "overlay/plan.hpp"
#include "overlay/window.hpp"
#include "time_util.hpp"

namespace vorlix::overlay {

namespace {

constexpr std::string_view kTarget = "vorlix_lib::overlay";

constexpr std::string_view kUpsertDailyStats =
    "INSERT INTO stats_daily (date, completed_count, total_time_to_dismiss_ms)\n"
    "             VALUES (?1, 1, ?2)\n"
    "             ON CONFLICT(date) DO UPDATE SET\n"
    "                completed_count = completed_count + 1,\n"
    "                total_time_to_dismiss_ms = total_time_to_dismiss_ms + excluded.total_time_to_dismiss_ms";

constexpr std::string_view kClearDismissal =
    "UPDATE firings SET dismissed_at = NULL, dismissal_method = NULL,\n"
    "             undone_at = ?1 WHERE id = ?2";

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A count of a timer's unit as a timer duration; counts beyond what the clock can hold
// become the longest wait it can (one that never runs out in practice).
template <class Unit>
std::chrono::steady_clock::duration timer_delay(std::int64_t count) {
    using std::chrono::steady_clock;
    constexpr auto kMax = std::chrono::duration_cast<Unit>(steady_clock::duration::max()).count();
    if (count >= kMax) return steady_clock::duration::max();
    return std::chrono::duration_cast<steady_clock::duration>(Unit(std::max<std::int64_t>(count, 0)));
}

// Closes the windows that are still there; one that is gone is skipped and a failing close
// leaves that window open without stopping the others.
void close_now(shell::App& app, const std::vector<std::string>& labels) {
    for (const auto& label : labels) {
        if (app.has_window(label)) (void)app.close(label);
    }
}

// Tells each window to play its completion effect, then closes them once it is over.
void end_windows(runtime::Runtime& rt, shell::App& app, std::vector<std::string> labels, std::int64_t firing_id,
                 std::int64_t fade_out_ms, std::string_view effect) {
    const std::string begin = to_json(DismissBeginPayload{firing_id});
    for (const auto& label : labels) app.begin_dismissal(label, begin);
    const std::int64_t delay = close_delay_ms(fade_out_ms, effect);
    if (delay != 0) close_after_delay(rt, app, std::move(labels), delay);
    else close_now(app, labels);
}

// Builds one window per plan under `label_of(plan)`, then shows each and makes it
// click-through. On a failed build the windows built so far stay hidden.
template <class LabelOf>
Result<std::vector<std::string>> open_windows(shell::App& app, const std::vector<WindowPlan>& plans,
                                              std::string_view name, std::string_view build_context,
                                              LabelOf label_of) {
    std::vector<std::string> labels;
    labels.reserve(plans.size());
    for (const auto& plan : plans) {
        std::string label = label_of(plan);
        if (auto built = build_overlay_window(app, label, plan.monitor, plan.style, name); !built)
            return std::unexpected(
                std::move(built).error().context(fmt::format("{} {}", build_context, label)));
        labels.push_back(std::move(label));
    }
    for (const auto& label : labels) {
        (void)app.show(label);
        make_click_through(app, label);
    }
    return labels;
}

// The two writes of a dismissal, on one connection inside the caller's transaction.
Result<void> write_dismissal(sql::Connection& conn, std::int64_t firing_id, std::string_view method,
                             const std::string& dismissed_at, std::int64_t time_to_dismiss, const WallClock& clock) {
    VX_CHECK(conn.execute("UPDATE firings SET dismissed_at = ?1, dismissal_method = ?2 WHERE id = ?3",
                          {sql::bind(dismissed_at), sql::bind(method), sql::bind(firing_id)}));
    const std::string today = utc_date(clock());
    VX_CHECK(conn.execute(kUpsertDailyStats, {sql::bind(today), sql::bind(time_to_dismiss)}));
    return {};
}

}  // namespace

WallClock system_wall_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

Context context_of(runtime::Runtime& rt, shell::App& app, const AppState& state, WallClock clock) {
    return Context{rt, app, state.overlay, state.db, std::move(clock)};
}

Result<ReminderWithStyle> load_reminder_with_style(const sql::Pool& pool, std::int64_t reminder_id) {
    auto conn = with_context(pool.acquire(), fmt::format("loading reminder {}", reminder_id));
    if (!conn) return std::unexpected(std::move(conn).error());

    VX_TRY(Reminder reminder,
           with_context((*conn)->fetch_one<Reminder>("SELECT * FROM reminders WHERE id = ?1",
                                                     {sql::bind(reminder_id)}, read_reminder_row),
                        fmt::format("loading reminder {}", reminder_id)));
    VX_TRY(GlowStyle style,
           with_context((*conn)->fetch_one<GlowStyle>("SELECT * FROM glow_styles WHERE id = ?1",
                                                      {sql::bind(reminder.glow_style_id)}, read_glow_style_row),
                        "loading glow style"));
    return ReminderWithStyle{std::move(reminder), std::move(style)};
}

Result<void> spawn_for_firing(const Context& ctx, std::int64_t firing_id, std::int64_t reminder_id) {
    VX_TRY(auto loaded, load_reminder_with_style(ctx.pool, reminder_id));
    const Reminder& reminder = loaded.reminder;
    const GlowStyle& style = loaded.glow_style;

    VX_TRY(auto plans, plan_windows(ctx.app, ctx.pool, style));
    if (plans.empty()) return failf("no overlay windows planned for firing {}", firing_id);

    const std::int64_t shown_ms = epoch_ms(ctx.clock());
    VX_TRY(auto labels, open_windows(ctx.app, plans, reminder.name, "building overlay window", [&](const WindowPlan& p) {
               return fmt::format("overlay-{}-{}-{}", firing_id, shown_ms, p.label);
           }));
    const std::string joined = fmt::format("{}", fmt::join(labels, ", "));

    {
        auto active = ctx.state->active.lock();
        // A record already stored for this firing is replaced; its windows are left alone.
        (*active)[firing_id] = ActiveOverlay{labels, rfc3339(ctx.clock()), style.completion_effect,
                                             reminder_id, style.fade_out_ms, ctx.mono()};
    }

    // The timeout counts from the moment the glow is first on screen: a glow slow to show
    // (a page still loading, a busy machine) keeps its whole time there.
    if (reminder.timeout_seconds)
        ctx.app.when_first_shown(labels, [ctx, timeout = *reminder.timeout_seconds, firing_id, labels] {
            timeout_dismiss(ctx, timeout, firing_id, labels);
        });

    log::info(kTarget, "overlay: spawned [{}] for reminder {}", joined, reminder_id);
    return {};
}

void timeout_dismiss(const Context& ctx, std::int64_t timeout_seconds, std::int64_t firing_id,
                     std::vector<std::string> showing) {
    if (timeout_seconds < 0) return;
    ctx.rt.spawn_after(timer_delay<std::chrono::seconds>(timeout_seconds),
                       [ctx, firing_id, showing = std::move(showing)] {
                           // A firing dismissed meanwhile, or shown again by an undo, is not this
                           // showing: nothing happens then.
                           auto done = dismiss_showing(ctx, firing_id, &showing, "timeout");
                           if (!done) log::warn(kTarget, "overlay timeout dismiss failed: {}", done.error());
                       });
}

Result<void> spawn_preview(const Context& ctx, GlowStyle style, std::string_view name, std::string_view preview_id) {
    const std::uint64_t request = ++ctx.state->preview_requests;
    VX_TRY(auto plans, plan_windows(ctx.app, ctx.pool, style));
    if (plans.empty()) return failf("no overlay windows planned for preview ({})", preview_id);

    const std::int64_t shown_ms = epoch_ms(ctx.clock());
    VX_TRY(auto labels, open_windows(ctx.app, plans, name, "building preview window", [&](const WindowPlan& p) {
               return fmt::format("overlay-preview-{}-{}-{}", preview_id, shown_ms, p.label);
           }));
    const std::size_t count = labels.size();

    std::optional<PreviewOverlay> previous;
    bool superseded = false;
    {
        auto slot = ctx.state->preview.lock();
        superseded = ctx.state->preview_requests.load() != request;
        if (!superseded)
            previous = std::exchange(*slot, PreviewOverlay{labels, style.completion_effect, style.fade_out_ms});
    }
    if (superseded) {
        // Stopped, or replaced, while it was being built: it never counts as shown.
        close_now(ctx.app, labels);
        log::info(kTarget, "overlay: preview for {} ended before it was shown", preview_id);
        return {};
    }
    // The old preview fades out while the new one is already on screen.
    if (previous) close_windows(ctx.rt, ctx.app, std::move(*previous));

    log::info(kTarget, "overlay: preview spawned for {} ({} window{})", preview_id, count, count == 1 ? "" : "s");
    return {};
}

bool stop_preview(const Context& ctx) {
    std::optional<PreviewOverlay> running;
    {
        auto slot = ctx.state->preview.lock();
        ++ctx.state->preview_requests;
        running = std::exchange(*slot, std::nullopt);
    }
    // Closed outside the lock: the windows fade before they go.
    if (running) close_windows(ctx.rt, ctx.app, std::move(*running));
    return running.has_value();
}

Result<std::optional<DismissedFiring>> dismiss(const Context& ctx, std::optional<std::int64_t> firing_id,
                                               std::string_view method) {
    return dismiss_showing(ctx, firing_id, nullptr, method);
}

Result<std::optional<DismissedFiring>> dismiss_showing(const Context& ctx, std::optional<std::int64_t> firing_id,
                                                       const std::vector<std::string>* showing,
                                                       std::string_view method) {
    std::int64_t target = 0;
    ActiveOverlay record;
    {
        auto active = ctx.state->active.lock();
        if (active->empty()) return std::nullopt;
        // Without a firing id: the latest firing, by id, whatever order the glows appeared in.
        auto it = firing_id ? active->find(*firing_id)
                            : std::max_element(active->begin(), active->end(),
                                               [](const auto& a, const auto& b) { return a.first < b.first; });
        if (it == active->end()) return std::nullopt;
        // A showing's windows carry its own labels: an undo's new showing is not that one.
        if (showing != nullptr && it->second.labels != *showing) return std::nullopt;
        target = it->first;
        record = std::move(it->second);
        active->erase(it);
    }

    end_windows(ctx.rt, ctx.app, record.labels, target, record.fade_out_ms, record.completion_effect);

    const std::string dismissed_at = rfc3339(ctx.clock());
    const std::int64_t time_to_dismiss = time_to_dismiss_ms(record.shown, ctx.mono());

    {
        VX_TRY(auto conn, ctx.pool.acquire());
        VX_TRY(auto tx, sql::Transaction::begin(*conn));
        VX_CHECK(write_dismissal(*conn, target, method, dismissed_at, time_to_dismiss, ctx.clock));
        VX_CHECK(tx.commit());
    }

    ctx.app.emit("overlay:dismissed", to_json(DismissedPayload{target, std::string(method)}));
    log::info(kTarget, "overlay: dismissed firing {} (reminder {}) via {}", target, record.reminder_id, method);
    return DismissedFiring{target, record.reminder_id};
}

void close_windows(runtime::Runtime& rt, shell::App& app, PreviewOverlay preview) {
    end_windows(rt, app, std::move(preview.labels), 0, preview.fade_out_ms, preview.completion_effect);
}

void close_after_delay(runtime::Runtime& rt, shell::App& app, std::vector<std::string> labels, std::int64_t delay_ms) {
    rt.spawn_after(timer_delay<std::chrono::milliseconds>(delay_ms),
                   [app = &app, labels = std::move(labels)] { close_now(*app, labels); });
}

Result<void> undo_dismiss(const Context& ctx, std::int64_t firing_id) {
    std::optional<std::int64_t> reminder_id;
    {
        VX_TRY(auto conn, ctx.pool.acquire());
        VX_TRY(reminder_id, conn->fetch_optional<std::int64_t>("SELECT reminder_id FROM firings WHERE id = ?1",
                                                               {sql::bind(firing_id)},
                                                               [](const sql::Row& row) { return row.first_i64(); }));
    }
    if (!reminder_id) return failf("firing {} not found", firing_id);

    VX_CHECK(ctx.pool.execute(kClearDismissal, {sql::bind(rfc3339(ctx.clock())), sql::bind(firing_id)}));
    return spawn_for_firing(ctx, firing_id, *reminder_id);
}

Result<std::optional<DismissedFiring>> dismiss_latest(const Context& ctx, RecentDismissals& recent,
                                                      std::string_view method) {
    VX_TRY(auto dismissed, dismiss(ctx, std::nullopt, method));
    // The dismissal has released its own lock by now; push_recent takes the history's.
    if (dismissed) recent.push_recent(dismissed->firing_id, dismissed->reminder_id);
    return dismissed;
}

Result<bool> undo_latest(const Context& ctx, RecentDismissals& recent) {
    const auto entry = recent.pop_recent();
    if (!entry) return false;
    // A failed undo does not put the entry back: the next undo takes the next older one.
    VX_CHECK(undo_dismiss(ctx, entry->firing_id));
    return true;
}

std::int64_t effect_duration_ms(std::string_view effect) {
    if (effect == "flash" || effect == "ripple") return 400;
    if (effect == "slide") return 600;
    if (effect == "dissolve") return 700;
    if (effect == "sparkle") return 1700;
    return 0;
}

std::int64_t close_delay_ms(std::int64_t fade_out_ms, std::string_view effect) {
    return std::max({fade_out_ms, effect_duration_ms(effect), std::int64_t{0}});
}

std::int64_t time_to_dismiss_ms(std::chrono::steady_clock::time_point shown,
                                std::chrono::steady_clock::time_point dismissed) {
    if (dismissed <= shown) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(dismissed - shown).count();
}

}  // namespace vorlix::overlay
