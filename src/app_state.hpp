#pragma once
// The one shared application state, created once by start-up and never replaced.

#include <atomic>
#include <memory>

#include "overlay/state.hpp"
#include "scheduler/signal.hpp"
#include "sql/pool.hpp"

namespace vorlix {

struct AppState {
    sql::Pool db;
    std::shared_ptr<overlay::OverlayState> overlay;
    scheduler::SignalSender scheduler_tx;
    std::shared_ptr<overlay::RecentDismissals> recent_dismissals;
};

// Where start-up stores the state; a lookup before then finds nothing.
class AppStateSlot {
public:
    // Stores the state once; a second store is refused (returns false).
    bool set(std::shared_ptr<const AppState> state) {
        std::shared_ptr<const AppState> expected;
        return state_.compare_exchange_strong(expected, std::move(state));
    }
    std::shared_ptr<const AppState> get() const { return state_.load(); }

private:
    std::atomic<std::shared_ptr<const AppState>> state_;
};

}  // namespace vorlix
