#pragma once
// The fire queue: the next due time of every enabled reminder, in memory only. The engine
// owns it alone, so it takes no lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "scheduler/cron.hpp"
#include "sql/pool.hpp"

namespace vorlix::scheduler {

// Every scheduler line goes to this one target.
inline constexpr std::string_view kEngineTarget = "vorlix_lib::scheduler::engine";

// The UTC wall clock the scheduler reads; tests substitute virtual time.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct QueuedFire {
    std::int64_t reminder_id = 0;
    CronTime at;  // when the reminder falls due (UTC)

    bool operator==(const QueuedFire&) const = default;
};

// Earlier `at` first; for equal `at`, the smaller reminder id.
bool fires_before(const QueuedFire& a, const QueuedFire& b);

// A binary min-heap of QueuedFire in one vector. Duplicates are allowed.
class FireQueue {
public:
    void push(QueuedFire fire);  // O(log n)
    // The first entry without removing it; nothing when empty. O(1).
    std::optional<QueuedFire> top() const;
    // Removes and returns the first entry; nothing when empty. O(log n).
    std::optional<QueuedFire> pop();
    void clear();
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    // Keeps the vector's capacity for the next fill.
    void reserve(std::size_t n) { heap_.reserve(n); }

private:
    std::vector<QueuedFire> heap_;
};

// Empties the queue, then queues the first fire time strictly after now of every enabled
// reminder; one whose expression no longer yields a time is skipped with a warning. A failed
// query ("loading enabled reminders") leaves the queue empty.
Result<void> rebuild_queue(const sql::Pool& pool, FireQueue& queue, const WallClock& clock);
Result<void> rebuild_queue(const sql::Pool& pool, FireQueue& queue);

}  // namespace vorlix::scheduler
