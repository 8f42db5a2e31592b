// The fire queue: its order, and its rebuild from a real database.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/queue.hpp"
#include "support.hpp"

namespace vorlix {
namespace {

using testing::open_db;

using namespace std::chrono;
using namespace std::chrono_literals;
using scheduler::FireQueue;
using scheduler::QueuedFire;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// A fixed instant at nine o'clock on a system_clock day; kDue is the same instant as the
// scheduler's CronTime, so both clocks name one due time.
const system_clock::time_point kNine = sys_days(2030y / January / 2) + 9h;
const scheduler::CronTime kDue = scheduler::to_cron_time(kNine);

// Empties the queue in pop order, checking at each step that pop hands out exactly what top
// showed; the queue must be empty afterwards.
std::vector<QueuedFire> drain(FireQueue& queue) {
    std::vector<QueuedFire> out;
    while (auto top = queue.top()) {
        const auto popped = queue.pop();
        EXPECT_EQ(popped, top);  // the top is what comes out
        out.push_back(*popped);
    }
    EXPECT_TRUE(queue.empty());
    return out;
}

// Each case pushes into a fresh queue and drains it; the expected order is by due time first, then
// by id compared as a signed number.
TEST(Queue, PopsByDueTimeThenBySignedId) {
    struct Case {
        const char* what;
        std::vector<QueuedFire> pushed;
        std::vector<QueuedFire> popped;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"earlier time first, whatever the ids", {{1, kDue + 1min}, {9, kDue}}, {{9, kDue}, {1, kDue + 1min}}},
        {"equal times: smaller id first", {{7, kDue}, {3, kDue}, {5, kDue}}, {{3, kDue}, {5, kDue}, {7, kDue}}},
        {"ids compare signed", {{1, kDue}, {-4, kDue}}, {{-4, kDue}, {1, kDue}}},
        {"a microsecond counts", {{1, kDue + 1us}, {2, kDue}}, {{2, kDue}, {1, kDue + 1us}}},
        {"seconds before fractions", {{1, kDue + 999ms}, {2, kDue + 1s}}, {{1, kDue + 999ms}, {2, kDue + 1s}}},
        {"duplicates stay", {{4, kDue}, {4, kDue}, {2, kDue + 1s}}, {{4, kDue}, {4, kDue}, {2, kDue + 1s}}},
    };
    for (const auto& c : cases) {
        FireQueue queue;
        for (const auto& f : c.pushed) queue.push(f);
        EXPECT_EQ(queue.size(), c.pushed.size()) << c.what;
        EXPECT_EQ(drain(queue), c.popped) << c.what;
        // Popping an empty queue gives an empty result rather than failing.
        EXPECT_FALSE(queue.pop()) << c.what;
    }
}

TEST(Queue, InterleavedPushesAndPopsKeepTheOrder) {
    // Few distinct times and ids, so that ties of every kind occur.
    std::mt19937 rng(20300102);
    // coin is 0 one time in three, so about a third of the steps pop and the queue mostly grows;
    // an empty model always pushes, as there is nothing to pop.
    std::uniform_int_distribution<int> minute(0, 5), id(-3, 6), coin(0, 2);
    FireQueue queue;
    std::vector<QueuedFire> model;
    for (int step = 0; step < 2000; ++step) {
        if (coin(rng) != 0 || model.empty()) {
            const QueuedFire f{id(rng), kDue + minutes(minute(rng))};
            queue.push(f);
            model.push_back(f);
        } else {
            // The model's next fire is the minimum under the same fires_before comparator, so the
            // queue must agree with it on every tie of time and id.
            const auto first = std::min_element(model.begin(), model.end(), scheduler::fires_before);
            ASSERT_EQ(queue.pop(), *first) << "step " << step;
            model.erase(first);
        }
        ASSERT_EQ(queue.size(), model.size());
    }
    // Whatever is left must come out in fully sorted order, duplicates included.
    std::sort(model.begin(), model.end(), scheduler::fires_before);
    EXPECT_EQ(drain(queue), model);

    queue.push({1, kDue});
    // clear drops every entry at once, leaving top empty just like draining would.
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.top());
}

// Members are built in declaration order: dir exists before pool opens a database in it, and log
// starts capturing scheduler warnings before any rebuild.
class QueueRebuild : public ::testing::Test {
protected:
    std::int64_t add(const std::string& cron, int enabled = 1) { return testing::add_reminder(pool, cron, enabled); }
    Result<void> rebuild(system_clock::time_point now) {
        // The clock is fixed at now, so next times are computed from that instant and not from the
        // wall clock.
        return scheduler::rebuild_queue(pool, queue, [now] { return now; });
    }
    std::vector<std::string> warnings() const { return log.messages(); }

    testing::TempDir dir;
    testing::LogCapture log{"vorlix_lib::scheduler=warn"};
    sql::Pool pool = open_db(dir.path());
    FireQueue queue;
};

// Equal times fall back to id order, so the daily reminder added first comes before also_daily;
// the 9:00 schedules move to the next day because the next time must be strictly after now.
TEST_F(QueueRebuild, QueuesTheNextTimeOfEveryEnabledReminderStrictlyAfterNow) {
    const auto daily = add("0 9 * * *");       // due exactly now: tomorrow instead
    const auto every5 = add("*/5 * * * *");
    add("* * * * *", 0);                        // disabled
    const auto also_daily = add("0 9 * * *");
    const auto late = add("0 10 * * *");
    queue.push({99, kDue - 1h});  // a stale entry is thrown away

    ASSERT_TRUE(rebuild(kNine));
    EXPECT_THAT(drain(queue), ElementsAre(QueuedFire{every5, kDue + 5min}, QueuedFire{late, kDue + 1h},
                                          QueuedFire{daily, kDue + 24h}, QueuedFire{also_daily, kDue + 24h}));
    EXPECT_TRUE(warnings().empty());
}

// A rebuild with no enabled rows still clears what was queued before.
TEST_F(QueueRebuild, NoEnabledReminderIsAnEmptySuccess) {
    add("* * * * *", 0);
    queue.push({1, kDue});
    ASSERT_TRUE(rebuild(kNine));
    EXPECT_TRUE(queue.empty());
}

TEST_F(QueueRebuild, AReminderWithoutANextTimeIsSkippedWithAWarning) {
    const auto before = add("*/5 * * * *");
    const std::string never = "0 9 30 2 *";  // 30 February
    const auto skipped = add(never);
    const auto after = add("0 * * * *");

    ASSERT_TRUE(rebuild(kNine));
    EXPECT_THAT(drain(queue), ElementsAre(QueuedFire{before, kDue + 5min}, QueuedFire{after, kDue + 1h}));
    // The expected warning embeds next_occurrence's own error for the same expression and instant,
    // so the test follows its wording.
    const auto why = scheduler::next_occurrence(never, kNine);
    ASSERT_FALSE(why);
    EXPECT_THAT(warnings(), ElementsAre(fmt::format(" WARN skip reminder {}: {}", skipped, why.error())));
}

TEST_F(QueueRebuild, ADamagedRowCostsOnlyItsOwnReminder) {
    const auto good = add("*/5 * * * *");
    const auto damaged = add("0 * * * *");
    // A schedule that is no text at all, as another program or a broken disk could leave it.
    ASSERT_TRUE(pool.execute("UPDATE reminders SET cron_expr = X'00FF' WHERE id = ?1", {sql::bind(damaged)}));

    ASSERT_TRUE(rebuild(kNine));
    // Only the good reminder is queued; the damaged one is logged by id, and only the prefix is
    // checked because the rest depends on how reading the value failed.
    EXPECT_THAT(drain(queue), ElementsAre(QueuedFire{good, kDue + 5min}));
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_THAT(warnings()[0], StartsWith(fmt::format(" WARN skip reminder {}: ", damaged)));
}

TEST_F(QueueRebuild, AFailedQueryLeavesTheQueueEmpty) {
    add("*/5 * * * *");
    ASSERT_TRUE(rebuild(kNine));
    ASSERT_FALSE(queue.empty());

    // Renaming the table makes the next load fail with no such table.
    ASSERT_TRUE(pool.execute("ALTER TABLE reminders RENAME TO reminders_gone"));
    const auto rebuilt = rebuild(kNine);
    ASSERT_FALSE(rebuilt);
    // The error carries a context frame for the load and then the database's own message.
    EXPECT_THAT(rebuilt.error().frames(), ElementsAre("loading enabled reminders", StartsWith("no such table")));
    // The entry queued by the first rebuild is gone too, so a failed rebuild leaves no stale fires
    // behind.
    EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace vorlix
