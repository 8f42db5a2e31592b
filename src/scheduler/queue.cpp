#include "scheduler/queue.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "logging.hpp"
#include "scheduler/cron.hpp"

namespace vorlix::scheduler {

namespace {

// The heap algorithms keep the greatest element on top: "greater" here is "fires earlier".
// push_heap moves an entry up only past a parent that strictly fires after it, so equal
// entries never pass each other.
bool fires_after(const QueuedFire& a, const QueuedFire& b) { return fires_before(b, a); }

struct EnabledReminder {
    std::int64_t id = 0;
    Result<std::string> cron_expr;  // a damaged row costs only its own reminder
};

Result<std::vector<EnabledReminder>> load_enabled(const sql::Pool& pool) {
    VX_TRY(auto conn, pool.acquire());
    return conn->fetch_all<EnabledReminder>(
        "SELECT id, cron_expr FROM reminders WHERE enabled = 1", {},
        [](const sql::Row& row) -> Result<EnabledReminder> {
            VX_TRY(auto id, row.get_i64("id"));
            return EnabledReminder{id, row.get_text("cron_expr")};
        });
}

}  // namespace

bool fires_before(const QueuedFire& a, const QueuedFire& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.reminder_id < b.reminder_id;
}

void FireQueue::push(QueuedFire fire) {
    heap_.push_back(fire);
    std::push_heap(heap_.begin(), heap_.end(), fires_after);
}

std::optional<QueuedFire> FireQueue::top() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front();
}

std::optional<QueuedFire> FireQueue::pop() {
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), fires_after);
    const QueuedFire first = heap_.back();
    heap_.pop_back();
    return first;
}

void FireQueue::clear() { heap_.clear(); }

Result<void> rebuild_queue(const sql::Pool& pool, FireQueue& queue, const WallClock& clock) {
    // First, so that a failed query leaves nothing stale behind.
    queue.clear();
    VX_TRY(auto rows, with_context(load_enabled(pool), "loading enabled reminders"));

    const auto now = clock();  // one now for every row
    queue.reserve(rows.size());
    for (const auto& row : rows) {
        auto next = row.cron_expr ? next_occurrence(*row.cron_expr, now)
                                  : Result<CronTime>(std::unexpected(row.cron_expr.error()));
        if (!next) {
            log::warn(kEngineTarget, "skip reminder {}: {}", row.id, next.error());
            continue;
        }
        queue.push(QueuedFire{row.id, *next});
    }
    return {};
}

Result<void> rebuild_queue(const sql::Pool& pool, FireQueue& queue) {
    return rebuild_queue(pool, queue, [] { return std::chrono::system_clock::now(); });
}

}  // namespace vorlix::scheduler
