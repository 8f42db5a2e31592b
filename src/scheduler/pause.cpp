#include "scheduler/pause.hpp"

#include <optional>
#include <string_view>

#include "logging.hpp"
#include "settings_store.hpp"
#include "time_util.hpp"

namespace vorlix::scheduler {

namespace {

constexpr std::string_view kIndefinite = "indefinite";

// The stored RFC 3339 text with its "T" and "+00:00" replaced, so that every written form
// shares one fraction rule.
std::string rewrite_rfc3339(std::chrono::system_clock::time_point t, char separator, std::string_view zone) {
    std::string text = rfc3339(t);
    constexpr std::string_view kOffset = "+00:00";
    text.resize(text.size() - kOffset.size());
    text += zone;
    text[text.find('T')] = separator;
    return text;
}

// The stored end time on the system clock. One beyond the clock's range still orders right
// against now: far past ones have passed, far future ones become the latest time it holds.
std::optional<std::chrono::system_clock::time_point> stored_end(std::string_view text) {
    const auto parsed = parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    if (auto t = parsed->time_point()) return *t;
    using Tp = std::chrono::system_clock::time_point;
    return parsed->seconds.time_since_epoch().count() > 0 ? Tp::max() : Tp::min();
}

}  // namespace

std::string debug_text(const PauseState& state) {
    if (std::holds_alternative<Running>(state)) return "Running";
    if (std::holds_alternative<Indefinite>(state)) return "Indefinite";
    return "Until(" + rewrite_rfc3339(std::get<Until>(state).end, 'T', "Z") + ")";
}

std::string utc_log_text(std::chrono::system_clock::time_point t) { return rewrite_rfc3339(t, ' ', " UTC"); }

Result<void> save_pause(const sql::Pool& pool, const PauseState& state) {
    if (std::holds_alternative<Running>(state)) return clear_pause(pool);
    const std::string text =
        std::holds_alternative<Indefinite>(state) ? std::string(kIndefinite) : rfc3339(std::get<Until>(state).end);
    auto done = settings::write(pool, settings::kPauseUntil, text);
    if (!done) return std::unexpected(std::move(done).error().context("save pause setting"));
    return {};
}

Result<void> clear_pause(const sql::Pool& pool) {
    auto done = settings::remove(pool, settings::kPauseUntil);
    if (!done) return std::unexpected(std::move(done).error().context("clear pause setting"));
    return {};
}

PauseState load_pause(const sql::Pool& pool, const WallClock& clock) {
    auto stored = settings::read_text(pool, settings::kPauseUntil);
    if (!stored) {
        log::warn(kEngineTarget, "scheduler: load pause state failed: {}",
                  std::move(stored).error().context("load pause setting"));
        return Running{};
    }
    if (!*stored) return Running{};

    // A damaged value is left in place for the next write or a resume to replace.
    const auto text = settings::decode_string(**stored);
    if (!text) return Running{};
    if (*text == kIndefinite) return Indefinite{};
    const auto end = stored_end(*text);
    if (!end) return Running{};

    if (*end <= clock()) {
        // The snooze ran out while the program was not running.
        (void)clear_pause(pool);
        return Running{};
    }
    return Until{*end};
}

PauseState load_pause(const sql::Pool& pool) {
    return load_pause(pool, [] { return std::chrono::system_clock::now(); });
}

}  // namespace vorlix::scheduler
