#pragma once
// Process start-up: the environment, the data directory, the setup step and the
// settings window's handlers.

#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>

#include "app_state.hpp"
#include "config/context.hpp"
#include "error.hpp"
#include "scheduler/signal.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/global_shortcut.hpp"
#include "shell/tray.hpp"

namespace vorlix {

inline constexpr std::string_view kAppIdentifier = config::kIdentifier;

// XInitThreads once per process, before anything touches X.
void init_x_threads();

// Sets the toolkit variables the program needs, leaving any that are already set
// (even to an empty value) unchanged.
void prepare_environment();

// XDG_DATA_HOME (else ~/.local/share) joined with the identifier; nothing when neither resolves.
std::optional<std::filesystem::path> app_data_dir();
// The data directory actually used: app_data_dir(), else TMPDIR (else /tmp) joined with "vorlix".
std::filesystem::path resolve_data_dir();

// Where the web views keep their data (local storage, which holds the theme) and their
// caches: "webkit" in the data directory, and "webkit" in the program's cache folder
// ($XDG_CACHE_HOME, else ~/.cache, joined with the identifier; the data directory's "cache"
// when neither resolves).
struct WebDirs {
    std::filesystem::path data;
    std::filesystem::path cache;
};
WebDirs web_dirs(const std::filesystem::path& data_dir);

// Before, WebKit kept its data in its default place, $XDG_DATA_HOME/vorlix (named after the
// program): that folder is moved to `web_data` once, while `web_data` holds nothing yet, so
// an existing install keeps its theme. True when it was moved; an error says why it was not.
Result<bool> adopt_old_web_data(const std::filesystem::path& web_data);

// True when one argument, the program path included, is exactly "--minimized".
bool started_minimized(std::span<const std::string_view> args);

// What setup hands on to the parts that start after it.
struct Started {
    std::shared_ptr<const AppState> state;
    scheduler::SignalReceiver scheduler_rx;  // the channel's only receiver, until the engine takes it
    std::jthread engine;                     // the scheduler engine, once setup has started it
};

// Logging, database and shared state, in start-up order; stores the state in the slot.
// A failure ends start-up: the log already holds the starting line.
Result<Started> setup_core(AppStateSlot& slot, const std::filesystem::path& data_dir);

// The services and the runtime that `run` assembled and that setup starts the
// background parts on; they outlive the main loop.
struct Services {
    runtime::Runtime* runtime = nullptr;
    shell::GlobalShortcut* shortcuts = nullptr;  // the dismiss shortcut is registered with it
    // Requested once the main loop has ended: long-running tasks (the scheduler) end on it.
    std::stop_token stop;
    shell::Tray* tray = nullptr;  // the tray icon is installed on it
};

// The session bus went away (the session is ending, or its bus died): an ERROR line names
// it, and the program ends with status 1, the way it ends when its X display goes.
void on_session_bus_lost(shell::App& app);

// Start-up failed: says why on standard error ("vorlix: start-up failed: " and the outermost
// message; the log file is flushed first) and then in a window titled "Vorlix" that holds the
// whole chain, which names the file and the cause. Returns once that window is closed: a
// program started from a menu or at login has no other place to say it.
void report_startup_failure(shell::App& app, const Error& error);

// Another process holds the data directory's lock and this start could not hand over to it:
// says so in a window like that of a failed start-up, with the holder's pid when it is alive
// (`holder`), and what the person can do. `asked`: a copy owns the session's name and did not
// answer the hand-over; otherwise no copy answers in this session at all. Returns once the
// window is closed.
void report_copy_not_answering(shell::App& app, const std::filesystem::path& data_dir, std::optional<long> holder,
                               bool asked);

// The whole setup step, run once when the main loop is ready; a failure is reported with
// report_startup_failure before it is returned.
Result<Started> setup(shell::App& app, AppStateSlot& slot, const Services& services,
                      std::span<const std::string_view> args);

}  // namespace vorlix
