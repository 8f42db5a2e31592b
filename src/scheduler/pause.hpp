#pragma once
// Pausing all reminders, indefinitely or until a time, and keeping that state in the
// settings row `pause_until` so that it survives a restart. The engine holds the state.

#include <chrono>
#include <string>
#include <variant>

#include "error.hpp"
#include "scheduler/queue.hpp"
#include "sql/pool.hpp"

namespace vorlix::scheduler {

struct Running {
    bool operator==(const Running&) const = default;
};
struct Indefinite {
    bool operator==(const Indefinite&) const = default;
};
// Paused until `end` (UTC); the engine resumes by itself then.
struct Until {
    std::chrono::system_clock::time_point end;
    bool operator==(const Until&) const = default;
};

using PauseState = std::variant<Running, Indefinite, Until>;

// "Running", "Indefinite" or "Until(2026-12-14T15:30:00.250Z)".
std::string debug_text(const PauseState& state);

// "2026-12-14 15:30:00.250 UTC": the fraction only when non-zero, in the fewest of 3, 6 or
// 9 digits that show it.
std::string utc_log_text(std::chrono::system_clock::time_point t);

// Stores the state; Running deletes the row. Errors: "save pause setting" or, for Running,
// "clear pause setting" over the database's.
Result<void> save_pause(const sql::Pool& pool, const PauseState& state);

// Deletes the row; no row is a success. Errors: "clear pause setting" over the database's.
Result<void> clear_pause(const sql::Pool& pool);

// The stored state; never fails. A failed read is logged and a damaged value ignored
// (both mean Running); a stored end time that has passed is deleted.
PauseState load_pause(const sql::Pool& pool, const WallClock& clock);
PauseState load_pause(const sql::Pool& pool);

}  // namespace vorlix::scheduler
