#pragma once
// A stand-in for the application shell where the real one cannot show what a test needs:
// it records window requests and events and answers monitor questions with injected values
// (Xvfb has one monitor and never fails).
//
// The overlay flows call it from the runtime's worker threads, so every call takes the
// lock. Set the public fields up before the shell is shared, read them directly once no
// other thread uses it any more, and use the *_now() snapshots (or wait_for) meanwhile.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.hpp"
#include "shell/app.hpp"

namespace vorlix::testing {

class FakeShell : public shell::App {
public:
    using Clock = std::chrono::steady_clock;

    std::vector<std::string> labels{"settings"};
    Result<std::vector<shell::Monitor>> all = std::vector<shell::Monitor>{};
    // When set, what every monitor list after the first answers (the display changed).
    std::optional<Result<std::vector<shell::Monitor>>> all_later;
    Result<std::optional<shell::Monitor>> primary_answer = std::optional<shell::Monitor>{};
    std::vector<std::string> queried;   // the window each monitor question went through
    std::vector<std::string> requests;  // "show settings", "hide settings", "build overlay-…", …
    std::vector<Clock::time_point> request_times;  // when each of `requests` came in
    bool fail_requests = false;         // every window request fails (and is still recorded)
    // Fails single requests: given the request's kind ("build", "show", "dock", "click-through",
    // "close", "position", "size", …) and label, the error message to fail with, or nothing.
    std::function<std::optional<std::string>(std::string_view kind, std::string_view label)> fault;
    ErrorKind fault_kind = ErrorKind::Unspecified;  // what the errors of `fault` are
    std::vector<shell::WindowSpec> built;  // every window build asked for, in order
    std::vector<std::pair<std::string, std::string>> emitted;  // (target or "*", event + " " + payload)
    std::vector<bool> dark_themes;  // every set_dark_theme, in order
    std::vector<std::vector<std::string>> messages;  // every show_message: title, summary, detail

    std::vector<std::string> window_labels() const override {
        std::lock_guard lock(mutex_);
        return labels;
    }
    bool has_window(std::string_view label) const override {
        std::lock_guard lock(mutex_);
        return std::find(labels.begin(), labels.end(), label) != labels.end();
    }
    Result<void> show(std::string_view label) override { return request("show", "", label); }
    Result<void> hide(std::string_view label) override { return request("hide", "", label); }
    Result<void> unminimize(std::string_view label) override { return request("unminimize", "", label); }
    Result<void> set_focus(std::string_view label) override { return request("focus", "", label); }
    Result<void> close(std::string_view label) override {
        {
            std::lock_guard lock(mutex_);
            std::erase(labels, std::string(label));
        }
        return request("close", "", label);
    }
    Result<void> build_window(const shell::WindowSpec& spec) override {
        {
            std::lock_guard lock(mutex_);
            built.push_back(spec);
        }
        auto r = request("build", "", spec.label);
        if (r) {
            std::lock_guard lock(mutex_);
            labels.push_back(spec.label);
        }
        return r;
    }
    Result<void> set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
        return request("position", " " + std::to_string(x) + "," + std::to_string(y), label);
    }
    Result<void> set_size(std::string_view label, std::uint32_t w, std::uint32_t h) override {
        return request("size", " " + std::to_string(w) + "x" + std::to_string(h), label);
    }
    Result<void> set_dock_type_hint(std::string_view label) override { return request("dock", "", label); }
    Result<void> make_click_through(std::string_view label) override { return request("click-through", "", label); }
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        emitted.emplace_back("*", std::string(event) + " " + payload);
    }
    void emit_to(std::string_view label, std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        emitted.emplace_back(std::string(label), std::string(event) + " " + payload);
    }
    // Recorded as the event the window's page hears of it: the shell is the one to send it.
    void begin_dismissal(std::string_view label, std::string payload) override {
        std::lock_guard lock(mutex_);
        emitted.emplace_back(std::string(label), "overlay:dismiss-begin " + payload);
    }
    // While set, a glow is not on screen yet: what waits for it is held until show_held().
    bool hold_shown = false;
    void when_first_shown(const std::vector<std::string>& labels, std::function<void()> then) override {
        {
            std::lock_guard lock(mutex_);
            if (hold_shown) {
                held_shown_.emplace_back(labels, std::move(then));
                return;
            }
        }
        then();
    }
    // The held glows come on screen now; how many there were.
    std::size_t show_held() {
        std::vector<std::pair<std::vector<std::string>, std::function<void()>>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_shown_);
        }
        for (auto& h : held) h.second();
        return held.size();
    }
    Result<std::vector<shell::Monitor>> available_monitors(std::string_view label) override {
        std::lock_guard lock(mutex_);
        queried.emplace_back(label);
        const bool later = lists_answered_++ > 0;
        return later && all_later ? *all_later : all;
    }
    Result<std::optional<shell::Monitor>> primary_monitor(std::string_view label) override {
        std::lock_guard lock(mutex_);
        queried.emplace_back(label);
        return primary_answer;
    }
    void set_dark_theme(bool dark) override {
        std::lock_guard lock(mutex_);
        dark_themes.push_back(dark);
    }
    void show_message(std::string_view title, std::string_view summary, std::string_view detail) override {
        std::lock_guard lock(mutex_);
        messages.push_back({std::string(title), std::string(summary), std::string(detail)});
    }
    bool raise_message() override { return false; }
    void run_on_main(std::function<void()> work) override { work(); }
    bool on_main_thread() const override { return true; }
    void exit(int) override {}
    // Recorded as the request "restart"; nothing is started.
    void restart() override {
        std::lock_guard lock(mutex_);
        requests.emplace_back("restart");
        request_times.push_back(Clock::now());
        changed_.notify_all();
    }
    // The slot a test hands its dispatcher, as the program's entry does with its own.
    AppStateSlot& state_slot() { return slot_; }

    // Copies taken under the lock, for use while other threads may still call in.
    std::vector<std::string> requests_now() const {
        std::lock_guard lock(mutex_);
        return requests;
    }
    std::vector<std::string> labels_now() const {
        std::lock_guard lock(mutex_);
        return labels;
    }
    std::vector<shell::WindowSpec> built_now() const {
        std::lock_guard lock(mutex_);
        return built;
    }
    std::vector<std::pair<std::string, std::string>> emitted_now() const {
        std::lock_guard lock(mutex_);
        return emitted;
    }
    // When the request came in (its first occurrence), or nothing.
    std::optional<Clock::time_point> request_time(std::string_view request) const {
        std::lock_guard lock(mutex_);
        const auto it = std::find(requests.begin(), requests.end(), request);
        if (it == requests.end()) return std::nullopt;
        return request_times[static_cast<std::size_t>(it - requests.begin())];
    }
    // Waits until the request has come in; false when it has not within the timeout.
    bool wait_for(std::string_view request, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(requests.begin(), requests.end(), request) != requests.end();
        });
    }

private:
    std::vector<std::pair<std::vector<std::string>, std::function<void()>>> held_shown_;
    Result<void> request(std::string_view kind, const std::string& detail, std::string_view label) {
        std::lock_guard lock(mutex_);
        requests.push_back(std::string(kind) + detail + " " + std::string(label));
        request_times.push_back(Clock::now());
        changed_.notify_all();
        if (fail_requests) return fail("the window system refused");
        if (fault) {
            if (auto message = fault(kind, label)) return fail(std::move(*message), fault_kind);
        }
        return {};
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    AppStateSlot slot_;
    int lists_answered_ = 0;
};

}  // namespace vorlix::testing
