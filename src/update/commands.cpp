/*
 * Runs the two update commands. Each one makes an Updater from the options, asks it for an offer
 * under a stop token, and turns the answer into JSON text or a CommandError of a named kind.
 * UpdateService runs each kind on its own thread. Callers that arrive while a run is going wait in
 * that job's list, and all of them get its single result. One shared stop source lets stop() end
 * every run, and the mutex guards the jobs, the stopped flag and the clean-up thread.
 */
#include "update/commands.hpp"

#include <chrono>
#include <utility>

#include "logging.hpp"

namespace vorlix::update {

namespace {

constexpr std::string_view kTarget = "vorlix_lib::commands::updates";

std::unexpected<CommandError> failure(std::string kind, const Error& error) {
    return std::unexpected(CommandError{std::move(kind), error.chain()});
}

}  // namespace

std::string pub_date_text(const OffsetInstant& date) {
    using namespace std::chrono;
    // Adding the offset before splitting gives the date and time as seen in the offset's own zone.
    // Flooring to days keeps instants before 1970 on the right day.
    const sys_seconds local = date.instant.seconds + date.offset;
    const auto day = floor<days>(local);
    const year_month_day ymd(day);
    const hh_mm_ss<seconds> time(local - day);
    // The nanoseconds are padded to nine digits, then trailing zeros are dropped, but one digit
    // always stays: 500000000 gives "5" and 0 gives "0".
    std::string fraction = fmt::format("{:09}", date.instant.nanos);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    const auto offset = abs(date.offset);
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count(), fraction, date.offset < minutes(0) ? '-' : '+',
                       offset.count() / 60, offset.count() % 60);
}

CommandResult check_for_updates(const UpdaterOptions& options, std::stop_token stop) {
    UpdateInfo info;
    info.current_version = options.current_version;
    if (options.endpoints.empty()) return failure("UpdaterInit", Error(std::string(kUpdatesNotSetUp)));
    auto updater = Updater::create(options);
    if (!updater) return failure("UpdaterInit", updater.error());
    auto offered = updater->check(stop);
    if (!offered) {
        // A failure after a stop request comes from quitting, so only failures without one are
        // logged. The page still gets the error either way.
        if (!stop.stop_requested()) log::warn(kTarget, "update check failed: {}", offered.error());
        return failure("UpdateCheck", offered.error());
    }
    if (const auto& update = *offered) {
        info.latest_version = update->version;
        info.update_available = true;
        info.notes = update->notes;
        if (update->pub_date) info.pub_date = pub_date_text(*update->pub_date);
    }
    return to_json(info);
}

CommandResult install_update(shell::App& app, const UpdaterOptions& options, std::stop_token stop) {
    if (options.endpoints.empty()) return failure("UpdaterInit", Error(std::string(kUpdatesNotSetUp)));
    auto updater = Updater::create(options);
    if (!updater) return failure("UpdaterInit", updater.error());
    auto offered = updater->check(stop);
    // Unlike the check, a failed lookup here is reported as kind Network and is not logged.
    if (!offered) return failure("Network", offered.error());
    if (!*offered) return std::string(kNullResult);
    if (auto installed = updater->download_and_install(**offered, stop); !installed)
        return failure("Install", installed.error());
    log::info(kTarget, "installed version {}, restarting", (*offered)->version);
    // The shell ends the main loop and, after its clean-up, starts the new file in this
    // process's place; the answer may or may not reach the page before that.
    app.restart();
    return std::string(kNullResult);
}

UpdateService::UpdateService(shell::App& app, UpdaterOptions options) : app_(app), options_(std::move(options)) {}

void UpdateService::remove_leftovers() {
    std::lock_guard lock(mutex_);
    // This runs at most once. A thread that was started is never replaced, even after it finishes,
    // and none starts after stop().
    if (stopped_ || cleanup_.joinable()) return;
    // Off the starting thread: the program's folder may be a large one.
    cleanup_ = std::jthread([this] {
        if (auto target = install_target(options_)) {
            if (const auto removed = remove_update_leftovers(target->parent_path()); removed > 0)
                log::info(kTarget, "removed {} unfinished update file(s) beside {}", removed, target->string());
        }
    });
}

UpdateService::~UpdateService() { stop(); }

void UpdateService::check(Responder responder) { start(check_, &UpdateService::run_check, std::move(responder)); }

void UpdateService::install(Responder responder) {
    start(install_, &UpdateService::run_install, std::move(responder));
}

void UpdateService::start(Job& job, Work work, Responder responder) {
    // Destroyed, and so joined, when the function returns, which is after the lock has been
    // released.
    std::jthread finished;  // a thread that has answered and only needs joining
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            responder.reject_text("Vorlix is quitting");
            return;
        }
        // Every caller queues first. A run answers everyone queued before its final swap, so a
        // caller that arrives after the swap starts a fresh run.
        job.waiting.push_back(std::move(responder));
        if (job.running) return;  // joins the one on the wire
        job.running = true;
        // The previous thread has already cleared running and is only handing out its answers. It
        // is moved out so the new thread can take the slot.
        finished = std::move(job.thread);
        job.thread = std::jthread([this, &job, work, stop = stop_.get_token()] {
            CommandResult result = (this->*work)(stop);
            std::vector<Responder> waiting;
            {
                std::lock_guard inner(mutex_);
                // Swapping the list and clearing running in one locked step means every responder
                // is either answered here or starts the next run.
                waiting.swap(job.waiting);
                job.running = false;
            }
            for (auto& r : waiting) {
                if (result) r.resolve(*result);
                else r.reject(command_error_to_value(result.error()));
            }
        });
    }
}

void UpdateService::stop() {
    std::jthread check_thread, install_thread, cleanup_thread;
    {
        // The threads are moved out under the lock and joined outside it. The job threads take
        // mutex_ in their last step, so joining while holding the lock would never return.
        std::lock_guard lock(mutex_);
        // Set first so that start() and remove_leftovers() refuse anything new. A second call
        // finds empty threads and joins nothing.
        stopped_ = true;
        check_thread = std::move(check_.thread);
        install_thread = std::move(install_.thread);
        cleanup_thread = std::move(cleanup_);
    }
    stop_.request_stop();
    // The threads are joined here, as they go out of scope.
}

void register_update_commands(Dispatcher& dispatcher, UpdateService& service) {
    // This is a handover: the dispatcher's call returns at once, and the responder is answered
    // later from a service thread.
    dispatcher.add_handover("check_for_updates",
                            [&service](const CommandContext&, Responder responder) { service.check(std::move(responder)); });
    dispatcher.add_handover("install_update", [&service](const CommandContext&, Responder responder) {
        service.install(std::move(responder));
    });
}

}  // namespace vorlix::update
