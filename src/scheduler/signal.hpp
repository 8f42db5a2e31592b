#pragma once
// The messages that reach the scheduler. It learns of every change through
// this channel and never polls the database; a send never blocks and its
// outcome is not looked at.

#include <chrono>
#include <cstddef>
#include <utility>
#include <variant>

#include "runtime/broadcast.hpp"

namespace vorlix::scheduler {

// A reminder was created, updated, toggled or deleted.
struct RemindersChanged {
    bool operator==(const RemindersChanged&) const = default;
};
// Pause until resumed.
struct Pause {
    bool operator==(const Pause&) const = default;
};
// Pause until the given UTC time.
struct Snooze {
    std::chrono::system_clock::time_point until;
    bool operator==(const Snooze&) const = default;
};
struct Resume {
    bool operator==(const Resume&) const = default;
};

using SchedulerSignal = std::variant<RemindersChanged, Pause, Snooze, Resume>;

// Signals the scheduler may fall behind by before the oldest are lost.
inline constexpr std::size_t kSignalCapacity = 16;

using SignalSender = runtime::broadcast::Sender<SchedulerSignal>;
using SignalReceiver = runtime::broadcast::Receiver<SchedulerSignal>;

inline std::pair<SignalSender, SignalReceiver> signal_channel() {
    return runtime::broadcast::channel<SchedulerSignal>(kSignalCapacity);
}

}  // namespace vorlix::scheduler
