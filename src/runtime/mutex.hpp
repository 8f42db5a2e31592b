#pragma once
// A value that can only be reached while its lock is held.
//   auto g = m.lock(); g->insert(...);        // until g goes out of scope
//   auto n = m.with([](auto& v) { return v.size(); });
// Hold it briefly: never across a wait, a window call or a database call.

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace vorlix::runtime {

template <class T>
class Mutex {
public:
    // Access to the value for as long as the guard lives. Move-only.
    template <class V>
    class BasicGuard {
    public:
        V* operator->() const { return value_; }
        V& operator*() const { return *value_; }

    private:
        friend class Mutex;
        BasicGuard(std::mutex& m, V& value) : lock_(m), value_(&value) {}

        std::unique_lock<std::mutex> lock_;
        V* value_;
    };
    using Guard = BasicGuard<T>;
    using ConstGuard = BasicGuard<const T>;

    Mutex() = default;
    explicit Mutex(T value) : value_(std::move(value)) {}
    template <class... Args>
    explicit Mutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    [[nodiscard]] Guard lock() { return Guard(mutex_, value_); }
    [[nodiscard]] ConstGuard lock() const { return ConstGuard(mutex_, value_); }

    // Runs fn on the locked value. The result is returned by value so that no
    // reference into the value outlives the lock.
    template <class F>
    auto with(F&& fn) -> std::remove_cvref_t<std::invoke_result_t<F, T&>> {
        auto g = lock();
        return std::invoke(std::forward<F>(fn), *g);
    }
    template <class F>
    auto with(F&& fn) const -> std::remove_cvref_t<std::invoke_result_t<F, const T&>> {
        auto g = lock();
        return std::invoke(std::forward<F>(fn), *g);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace vorlix::runtime
