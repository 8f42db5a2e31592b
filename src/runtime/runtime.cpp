#include "runtime/runtime.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

namespace vorlix::runtime {

namespace {

// Nothing may be thrown out of a task: there is nobody to catch it.
void run_guarded(const std::function<void()>& task) noexcept {
    try {
        task();
    } catch (const std::exception& e) {
        fmt::print(stderr, "vorlix: a task threw: {}\n", e.what());
        std::fflush(stderr);
        std::abort();
    } catch (...) {
        std::fputs("vorlix: a task threw a non-standard exception\n", stderr);
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace

struct Runtime::Impl {
    explicit Impl(unsigned n) : workers(n), pool(n) {}

    // Counts a task in, unless shutdown has begun.
    bool admit() {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        ++in_flight;
        return true;
    }

    void run(const std::function<void()>& task) {
        run_guarded(task);
        std::lock_guard lock(mutex);
        if (--in_flight == 0 && stopping) idle.notify_all();
    }

    const unsigned workers;
    // Declared before the timers: a timer must be destroyed before its pool.
    asio::thread_pool pool;

    std::mutex mutex;
    std::condition_variable idle;
    bool stopping = false;
    std::size_t in_flight = 0;                // spawned tasks queued or running
    std::list<asio::steady_timer> timers;     // timers not yet fired

    std::mutex shutdown_mutex;
    bool joined = false;
};

Runtime::Runtime(unsigned workers) : impl_(std::make_unique<Impl>(workers == 0 ? 1 : workers)) {}

Runtime::~Runtime() { shutdown(); }

unsigned Runtime::workers() const { return impl_->workers; }

void Runtime::spawn(std::function<void()> task) {
    if (!impl_->admit()) return;
    asio::post(impl_->pool, [impl = impl_.get(), task = std::move(task)] { impl->run(task); });
}

void Runtime::spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
    Impl* impl = impl_.get();
    std::lock_guard lock(impl->mutex);
    if (impl->stopping) return;
    // The timer lives in the list until it fires, so nothing owns it through
    // its own handler; the wait itself sits in the pool's reactor, not on a worker.
    auto it = impl->timers.emplace(impl->timers.end(), impl->pool.get_executor(), delay);
    it->async_wait([impl, it, task = std::move(task)](const asio::error_code& ec) {
        {
            std::lock_guard timers_lock(impl->mutex);
            impl->timers.erase(it);
        }
        if (ec || !impl->admit()) return;
        impl->run(task);
    });
}

void Runtime::shutdown() {
    std::lock_guard shutdown_lock(impl_->shutdown_mutex);
    if (impl_->joined) return;
    if (impl_->pool.get_executor().running_in_this_thread()) {
        // It would wait for itself forever.
        std::fputs("vorlix: Runtime::shutdown called from one of its own tasks\n", stderr);
        std::fflush(stderr);
        std::abort();
    }
    {
        std::unique_lock lock(impl_->mutex);
        impl_->stopping = true;
        impl_->idle.wait(lock, [this] { return impl_->in_flight == 0; });
    }
    // Only timers that have not come due are left; stop() lets them go unrun.
    impl_->pool.stop();
    impl_->pool.join();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->timers.clear();
    }
    impl_->joined = true;
}

void sleep_for(std::chrono::steady_clock::duration duration) { std::this_thread::sleep_for(duration); }

void sleep_until(std::chrono::steady_clock::time_point deadline) { std::this_thread::sleep_until(deadline); }

}  // namespace vorlix::runtime
