#pragma once
// `check_for_updates` and `install_update`: the settings page's self-update, through the
// shell's updater. The network work runs on threads of the update service, never on the
// runtime's workers: a slow or silent server holds no command of the page.

#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher.hpp"
#include "records.hpp"
#include "shell/app.hpp"
#include "update/updater.hpp"
#include "time_util.hpp"

namespace vorlix::update {

// What the page shows for a build without an update endpoint; no host is contacted then.
inline constexpr std::string_view kUpdatesNotSetUp = "Updates are not set up in this build.";

// "2024-05-01 9:30:00.0 +02:00:00": date, hour without leading zero, minutes, seconds and a
// fraction of one to nine digits without trailing zeros, then the offset the text carried.
std::string pub_date_text(const OffsetInstant& date);

// An UpdateInfo; kind "UpdaterInit" or "UpdateCheck" (logged at warn unless stopped) with the
// updater's text. Blocking.
CommandResult check_for_updates(const UpdaterOptions& options, std::stop_token stop = {});
// Null when nothing newer is offered; kind "UpdaterInit", "Network" or "Install" with the
// updater's text. After an install the shell restarts the program, which does not come back.
// Blocking.
CommandResult install_update(shell::App& app, const UpdaterOptions& options, std::stop_token stop = {});

// Runs the checks and installs, each on a thread of its own. A call while one of its kind
// runs joins it and gets the same answer: one request on the wire.
class UpdateService {
public:
    // `app` outlives the service.
    UpdateService(shell::App& app, UpdaterOptions options);
    // Same as stop().
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // Removes, on a thread of its own, what installs that were killed left beside the program;
    // once, at start-up when logging runs.
    void remove_leftovers();

    void check(Responder responder);
    void install(Responder responder);

    // Ends the running check and install within moments (a partial download is removed) and
    // waits for their threads; later calls are refused. Idempotent.
    void stop();

    const UpdaterOptions& options() const { return options_; }

private:
    struct Job {
        std::jthread thread;
        bool running = false;
        std::vector<Responder> waiting;
    };
    using Work = CommandResult (UpdateService::*)(std::stop_token);

    void start(Job& job, Work work, Responder responder);
    CommandResult run_check(std::stop_token stop) { return check_for_updates(options_, std::move(stop)); }
    CommandResult run_install(std::stop_token stop) { return install_update(app_, options_, std::move(stop)); }

    shell::App& app_;
    const UpdaterOptions options_;
    std::stop_source stop_;
    std::mutex mutex_;
    bool stopped_ = false;
    Job check_;
    Job install_;
    std::jthread cleanup_;  // last: it reads the members above
};

// Adds both commands, answered by `service`, which outlives the dispatcher's calls.
void register_update_commands(Dispatcher& dispatcher, UpdateService& service);

}  // namespace vorlix::update
