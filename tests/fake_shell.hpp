#pragma once
// A stand-in for the application shell where the real one cannot show what a test needs:
// it records window requests and answers monitor questions with injected values
// (Xvfb has one monitor and never fails).

#include <algorithm>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "shell/app.hpp"

namespace vorlix::testing {

class FakeShell : public shell::App {
public:
    std::vector<std::string> labels{"settings"};
    Result<std::vector<shell::Monitor>> all = std::vector<shell::Monitor>{};
    // When set, what every monitor list after the first answers (the display changed).
    std::optional<Result<std::vector<shell::Monitor>>> all_later;
    Result<std::optional<shell::Monitor>> primary_answer = std::optional<shell::Monitor>{};
    std::vector<std::string> queried;   // the window each monitor question went through
    std::vector<std::string> requests;  // "show settings", "hide settings", …
    bool fail_requests = false;         // every window request fails (and is still recorded)

    std::vector<std::string> window_labels() const override { return labels; }
    bool has_window(std::string_view label) const override {
        return std::find(labels.begin(), labels.end(), label) != labels.end();
    }
    Result<void> show(std::string_view label) override { return request("show", label); }
    Result<void> hide(std::string_view label) override { return request("hide", label); }
    Result<void> unminimize(std::string_view label) override { return request("unminimize", label); }
    Result<void> set_focus(std::string_view label) override { return request("focus", label); }
    Result<void> close(std::string_view label) override { return request("close", label); }
    Result<std::vector<shell::Monitor>> available_monitors(std::string_view label) override {
        queried.emplace_back(label);
        const bool later = lists_answered_++ > 0;
        return later && all_later ? *all_later : all;
    }
    Result<std::optional<shell::Monitor>> primary_monitor(std::string_view label) override {
        queried.emplace_back(label);
        return primary_answer;
    }
    void emit(std::string_view, std::string) override {}
    void emit_to(std::string_view, std::string_view, std::string) override {}
    void run_on_main(std::function<void()> work) override { work(); }
    bool on_main_thread() const override { return true; }
    void exit(int) override {}
    void restart() override {}
    const AppStateSlot& state() const override { return slot_; }

private:
    Result<void> request(const char* what, std::string_view label) {
        requests.push_back(std::string(what) + " " + std::string(label));
        if (fail_requests) return fail("the window system refused");
        return {};
    }
    AppStateSlot slot_;
    int lists_answered_ = 0;
};

}  // namespace vorlix::testing
