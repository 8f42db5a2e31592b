#pragma once
// A bounded multi-producer, multi-consumer broadcast channel: every receiver
// sees every message sent after it subscribed. Sends never block; a receiver
// that falls more than `capacity` messages behind loses the oldest ones and is
// told how many with Lagged, then goes on from the oldest message still held.
//
//   auto [tx, rx] = broadcast::channel<Signal>(16);
//   tx.send(Signal{});                      // from any thread
//   auto r = rx.recv();                     // Signal, Lagged or Closed
//
// Neither asio nor the standard library has a channel with these lag
// semantics, hence this small one over a mutex and a condition variable.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorlix::runtime::broadcast {

// The receiver fell behind: `missed` of the oldest messages it had not yet
// received were overwritten and are gone.
struct Lagged {
    std::uint64_t missed = 0;
    bool operator==(const Lagged&) const = default;
};
// Every sender is gone and every message still held has been received.
struct Closed {
    bool operator==(const Closed&) const = default;
};
// Nothing to receive right now; senders remain.
struct Empty {
    bool operator==(const Empty&) const = default;
};
// The deadline passed with nothing to receive.
struct Timeout {
    bool operator==(const Timeout&) const = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;
template <class T>
using TryRecvResult = std::variant<T, Lagged, Empty, Closed>;
template <class T>
using RecvUntilResult = std::variant<T, Lagged, Closed, Timeout>;

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

template <class T>
struct Shared {
    explicit Shared(std::size_t capacity) : ring(capacity) {}

    std::mutex mutex;
    std::condition_variable ready;
    // Message number k lives in ring[k % capacity] until message k + capacity overwrites it.
    std::vector<std::optional<T>> ring;
    std::uint64_t tail = 0;  // number of messages ever stored = number of the next one
    std::size_t senders = 1;
    std::size_t receivers = 1;
};

template <class To, class From>
To widen(From&& from) {
    return std::visit(
        [](auto&& alt) -> To {
            using Alt = std::remove_cvref_t<decltype(alt)>;
            return To(std::in_place_type<Alt>, std::forward<decltype(alt)>(alt));
        },
        std::forward<From>(from));
}

}  // namespace detail

// The sending end. Copyable: every copy is a sender of its own, and the
// channel closes when the last one is destroyed. A moved-from sender is inert.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : shared_(other.shared_) {
        if (shared_) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() { release(); }

    // Stores the message for every live receiver and wakes them; never blocks.
    // Returns how many receivers will see it. With none, the message is dropped.
    // Const so that a sender kept in shared, never-mutated state can send.
    std::size_t send(T value) const {
        if (!shared_) return 0;
        std::size_t live = 0;
        {
            std::lock_guard lock(shared_->mutex);
            live = shared_->receivers;
            if (live == 0) return 0;
            auto& ring = shared_->ring;
            ring[shared_->tail % ring.size()] = std::move(value);
            ++shared_->tail;
        }
        shared_->ready.notify_all();
        return live;
    }

    // A new receiver that sees the messages sent from now on.
    Receiver<T> subscribe() const;

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

    void release() noexcept {
        if (!shared_) return;
        bool last = false;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
        }
        // Receivers blocked in recv() must learn that the channel closed.
        if (last) shared_->ready.notify_all();
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
};

// The receiving end. Move-only; one receiver is used by one thread at a time.
// A moved-from receiver reports Closed.
template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
            next_ = other.next_;
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Blocks until there is a message, a lag to report or the channel is closed.
    RecvResult<T> recv() {
        if (!shared_) return Closed{};
        std::unique_lock lock(shared_->mutex);
        for (;;) {
            if (auto r = poll_locked()) return detail::widen<RecvResult<T>>(std::move(*r));
            shared_->ready.wait(lock);
        }
    }

    TryRecvResult<T> try_recv() {
        if (!shared_) return Closed{};
        std::lock_guard lock(shared_->mutex);
        if (auto r = poll_locked()) return detail::widen<TryRecvResult<T>>(std::move(*r));
        return Empty{};
    }

    // As recv(), but gives up at the deadline (steady clock). Something that is
    // already there is returned even when the deadline has passed.
    RecvUntilResult<T> recv_until(std::chrono::steady_clock::time_point deadline) {
        if (!shared_) return Closed{};
        std::unique_lock lock(shared_->mutex);
        for (;;) {
            if (auto r = poll_locked()) return detail::widen<RecvUntilResult<T>>(std::move(*r));
            if (shared_->ready.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (auto r = poll_locked()) return detail::widen<RecvUntilResult<T>>(std::move(*r));
                return Timeout{};
            }
        }
    }

    // As recv_until(deadline), but a stop request also ends the wait early, with Timeout;
    // the caller tells the two apart by stop.stop_requested(). Something that is already
    // there is still returned first.
    RecvUntilResult<T> recv_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
        if (!shared_) return Closed{};
        // Taking the lock before notifying means the wake cannot slip in between the check
        // of stop_requested() below and the wait. Declared before `lock`, so that it is
        // destroyed (and waits for a callback already running) only once the lock is released.
        std::stop_callback wake(stop, [s = shared_.get()] {
            { std::lock_guard guard(s->mutex); }
            s->ready.notify_all();
        });
        std::unique_lock lock(shared_->mutex);
        for (;;) {
            if (auto r = poll_locked()) return detail::widen<RecvUntilResult<T>>(std::move(*r));
            if (stop.stop_requested()) return Timeout{};
            if (shared_->ready.wait_until(lock, deadline) == std::cv_status::timeout) {
                if (auto r = poll_locked()) return detail::widen<RecvUntilResult<T>>(std::move(*r));
                return Timeout{};
            }
        }
    }

private:
    friend class Sender<T>;
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t next)
        : shared_(std::move(shared)), next_(next) {}

    // With the lock held: the next outcome, or nothing when the caller has to wait.
    std::optional<RecvResult<T>> poll_locked() {
        auto& s = *shared_;
        if (next_ < s.tail) {
            const std::uint64_t capacity = s.ring.size();
            if (s.tail - next_ > capacity) {
                const std::uint64_t oldest = s.tail - capacity;
                const Lagged lagged{oldest - next_};
                next_ = oldest;
                return RecvResult<T>(std::in_place_type<Lagged>, lagged);
            }
            RecvResult<T> value(std::in_place_index<0>, *s.ring[next_ % capacity]);
            ++next_;
            return value;
        }
        if (s.senders == 0) return RecvResult<T>(std::in_place_type<Closed>);
        return std::nullopt;
    }

    void release() noexcept {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            --shared_->receivers;
        }
        shared_.reset();
    }

    std::shared_ptr<detail::Shared<T>> shared_;
    std::uint64_t next_ = 0;  // number of the next message this receiver takes
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
    if (!shared_) return Receiver<T>(nullptr, 0);
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return Receiver<T>(shared_, shared_->tail);
}

// A channel holding the last `capacity` messages, with one sender and one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    static_assert(std::is_copy_constructible_v<T>, "every receiver gets its own copy of a message");
    if (capacity == 0) {
        std::fputs("vorlix: broadcast channel capacity must be positive\n", stderr);
        std::abort();
    }
    auto shared = std::make_shared<detail::Shared<T>>(capacity);
    return {Sender<T>(shared), Receiver<T>(shared, 0)};
}

}  // namespace vorlix::runtime::broadcast
