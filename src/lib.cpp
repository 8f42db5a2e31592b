#include "lib.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <X11/Xlib.h>

#include <pthread.h>

#include <atomic>

#include "commands/settings.hpp"
#include "data_dir_lock.hpp"
#include "db.hpp"
#include "linux_x_error.hpp"
#include "logging.hpp"
#include "overlay/mod.hpp"
#include "overlay/window.hpp"
#include "scheduler/engine.hpp"
#include "settings_window.hpp"
#include "shortcuts.hpp"
#include "tray.hpp"
#include "xdg.hpp"

namespace vorlix {

namespace {
constexpr const char* kTarget = "vorlix_lib";
}  // namespace

void init_x_threads() {
    static std::atomic<bool> done{false};
    if (!done.exchange(true)) XInitThreads();
}

void prepare_environment() {
    // overwrite = 0: a variable that is set, even to "", stays as it is.
    // Composited pages reach the window through shared memory, never a GPU buffer that some
    // drivers cannot hand over. Without compositing WebKit lays each frame of a transparent
    // page over the last one, so a translucent glow would climb to full opacity.
    setenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", 0);
    setenv("GDK_BACKEND", "x11", 0);
}

std::optional<std::filesystem::path> app_data_dir() {
    if (auto base = xdg::data_home()) return *base / kAppIdentifier;
    return std::nullopt;
}

std::filesystem::path resolve_data_dir() {
    if (auto dir = app_data_dir()) return *dir;
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    return base / "vorlix";
}

WebDirs web_dirs(const std::filesystem::path& data_dir) {
    const auto cache = xdg::cache_home();
    return WebDirs{data_dir / "webkit", (cache ? *cache / kAppIdentifier : data_dir / "cache") / "webkit"};
}

Result<bool> adopt_old_web_data(const std::filesystem::path& web_data) {
    const auto base = xdg::data_home();
    if (!base) return false;
    const auto old = *base / "vorlix";
    std::error_code ec;
    if (!std::filesystem::is_directory(old, ec)) return false;
    // An empty folder is what WebKit may leave before it has stored anything.
    if (std::filesystem::exists(web_data, ec) && !std::filesystem::is_empty(web_data, ec)) return false;
    std::filesystem::remove(web_data, ec);
    std::filesystem::create_directories(web_data.parent_path(), ec);
    std::filesystem::rename(old, web_data, ec);
    if (ec) return failf("moving {} to {}: {}", old.string(), web_data.string(), ec.message());
    return true;
}

bool started_minimized(std::span<const std::string_view> args) {
    for (std::string_view arg : args) {
        if (arg == "--minimized") return true;
    }
    return false;
}

Result<Started> setup_core(AppStateSlot& slot, const std::filesystem::path& data_dir) {
    const auto logs_dir = data_dir / "logs";
    std::error_code ignored;  // a missing logs directory only costs the file output
    std::filesystem::create_directories(logs_dir, ignored);
    log::init_logging(logs_dir);
    log::info(kTarget, "vorlix starting, data dir = {}", data_dir.string());

    VX_TRY(auto pool, db::init_db(data_dir));

    auto overlay = overlay::OverlayState::create();
    auto [first_tx, rx] = runtime::broadcast::channel<scheduler::SchedulerSignal>(scheduler::kSignalCapacity);
    auto recent = std::make_shared<overlay::RecentDismissals>();

    auto state = std::make_shared<const AppState>(AppState{pool, overlay, first_tx, recent});
    if (!slot.set(state)) return fail("application state already stored");
    // first_tx goes out of scope here: the copy in AppState is the only sender from now on.
    return Started{std::move(state), std::move(rx), {}};
}

void on_session_bus_lost(shell::App& app) {
    log::error(kTarget, "the session bus went away; ending");
    app.exit(1);
}

void report_startup_failure(shell::App& app, const Error& error) {
    if (auto* logger = log::current()) logger->flush();
    fmt::print(stderr, "vorlix: start-up failed: {}\n", error.message());
    std::fflush(stderr);
    app.show_message(config::kProductName, fmt::format("{} could not start.", config::kProductName), error.chain());
}

void report_copy_not_answering(shell::App& app, const std::filesystem::path& data_dir, std::optional<long> holder,
                               bool asked) {
    const std::string folder = data_dir.string();
    const std::string lock = (data_dir / kLockFile).string();
    std::string detail;
    if (holder && asked) {
        detail = fmt::format(
            "Another copy of {0} (process {1}) runs on the data folder {2} and did not answer this start: it may "
            "be stopped, hung or busy.\n\nWait a moment and start {0} again. If it still does not answer, end that "
            "copy with \"kill {1}\" (or \"kill -9 {1}\" if it stays), then start {0} again.",
            config::kProductName, *holder, folder);
    } else if (holder) {
        detail = fmt::format(
            "Process {1} holds the data folder {2}, and no copy of {0} answers in this session: it may be a copy "
            "in another session, or one that is stopped or hung.\n\nClose {0} there, or end process {1} with "
            "\"kill {1}\", then start {0} again.",
            config::kProductName, *holder, folder);
    } else {
        detail = fmt::format(
            "Another copy of {0} holds the data folder {1}{2}; which process it is could not be found.\n\nEnd the "
            "program that holds {3} (\"fuser -v {3}\" names it), then start {0} again.",
            config::kProductName, folder,
            asked ? " and did not answer this start" : ", and no copy answers in this session", lock);
    }
    app.show_message(config::kProductName, fmt::format("{} is already running, but does not answer.", config::kProductName),
                     detail);
}

Result<Started> setup(shell::App& app, AppStateSlot& slot, const Services& services,
                      std::span<const std::string_view> args) {
    install_x_error_handler();
    auto core = setup_core(slot, resolve_data_dir());
    if (!core) {
        report_startup_failure(app, core.error());
        return std::unexpected(std::move(core).error());
    }
    Started started = std::move(*core);
    // Before the settings page shows, so its drop-downs and dialogs open in its theme.
    commands::follow_stored_theme(app, *started.state);
    // A glow built in a warm, hidden window reaches the screen far sooner than in a new one.
    app.keep_spares(overlay::overlay_spare_spec());
    if (services.runtime != nullptr) {
        // A thread of its own: the engine waits for glows to reach the screen, and no worker
        // that command bodies need is held by it. It ends on the stop request at shutdown, or
        // when `started` goes.
        started.engine = std::jthread([rt = services.runtime, &app, pool = started.state->db,
                                       rx = std::move(started.scheduler_rx), overlay = started.state->overlay,
                                       outer = services.stop](std::stop_token own) mutable {
            pthread_setname_np(pthread_self(), "scheduler");
            std::stop_source either;
            const std::stop_callback on_own(own, [&either] { either.request_stop(); });
            const std::stop_callback on_outer(outer, [&either] { either.request_stop(); });
            scheduler::run_engine(*rt, app, pool, std::move(rx), overlay, scheduler::real_engine_clock(),
                                  either.get_token());
        });
    }
    if (services.tray != nullptr && services.runtime != nullptr) {
        // Without a tray the program still runs: the shortcut and the window reach everything.
        if (auto installed = tray::install_tray(*services.tray, app, *services.runtime, started.state); !installed)
            log::error(kTarget, "tray install failed: {}", installed.error().chain());
    }
    if (services.shortcuts != nullptr && services.runtime != nullptr) {
        services.runtime->spawn([&app, rt = services.runtime, shortcuts = services.shortcuts, state = started.state] {
            register_shortcut_task(*rt, app, *shortcuts, state);
        });
    }
    if (!started_minimized(args)) show_settings_window(app);
    return started;
}

}  // namespace vorlix
