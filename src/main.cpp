// Process entry: prepares the environment, assembles the shell and runs its main loop.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "commands/all.hpp"
#include "update/commands.hpp"
#include "config/context.hpp"
#include "data_dir_lock.hpp"
#include "dispatcher.hpp"
#include "lib.hpp"
#include "settings_window.hpp"
#include "logging.hpp"
#include "runtime/runtime.hpp"
#include "shell/embedded_pages.hpp"
#include "shell/executable.hpp"
#include "gtk/gtk_app.hpp"
#include "gtk/tray_indicator.hpp"
#include "shell/single_instance.hpp"

namespace vorlix {
namespace {

// How long a start waits for a copy that is ending to let go of the data directory; the
// copy quits within a second.
constexpr auto kTakeOverWait = std::chrono::seconds(2);

// The configuration is built on a thread of its own with a large stack.
config::AppContext build_context_on_thread() {
    struct Job {
        std::optional<config::AppContext> context;
        bool failed = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            auto* j = static_cast<Job*>(data);
            try {
                j->context = config::build_context();
            } catch (...) {
                j->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fputs("vorlix: unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fputs("vorlix: creating the generated application context failed\n", stderr);
        std::exit(101);
    }
    return std::move(*job.context);
}

int run(int argc, char** argv, const std::vector<std::string>& args, bool& restart) {
    config::AppContext context = build_context_on_thread();
    const config::WindowConfig settings_window = context.settings_window;

    const auto data_dir = resolve_data_dir();
    const WebDirs web = web_dirs(data_dir);
    auto app = shell::GtkApp::init(argc, argv,
                                   shell::ShellOptions{std::move(context), [] { return &embedded_pages(); }, false, web.data, web.cache});
    if (!app) {
        std::fprintf(stderr, "vorlix: running the application failed: %s\n", app.error().chain().c_str());
        return 1;
    }
    shell::GtkApp& shell = **app;

    auto instance = shell::SingleInstance::acquire(
        std::string(kAppIdentifier), [&shell] { on_second_instance(shell); }, [&shell] { on_session_bus_lost(shell); });
    if (instance->role() == shell::SingleInstance::Role::Handed) return 0;

    // Before the database opens: one copy per data directory, bus or no bus.
    std::optional<DataDirLock> dir_lock;
    std::string lock_problem;  // an unusable directory, which opening the database reports in full
    // A copy that is still ending holds the lock for a moment more: wait for it, a little.
    const auto take_lock = [&data_dir] {
        const auto until = std::chrono::steady_clock::now() + kTakeOverWait;
        for (;;) {
            auto taken = DataDirLock::try_take(data_dir);
            if (!taken || *taken || std::chrono::steady_clock::now() >= until) return taken;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    };
    if (auto taken = take_lock(); !taken) {
        lock_problem = taken.error().chain();
    } else if (!*taken) {
        const auto pid = DataDirLock::holder(data_dir);
        fmt::print(stderr, "vorlix: another copy is already running on the data directory {}{}; this copy ends\n",
                   data_dir.string(), pid ? fmt::format(" (pid {})", *pid) : std::string());
        // Without a bus no start can reach the running copy, which is fine as it is.
        if (instance->role() == shell::SingleInstance::Role::Unguarded) return 0;
        // A copy that does not answer, or a lock held outside this session: a start from a
        // menu would otherwise end without a word.
        report_copy_not_answering(shell, data_dir, pid,
                                  instance->role() == shell::SingleInstance::Role::Unanswered);
        return 1;
    } else {
        dir_lock.emplace(std::move(**taken));
    }
    // Only the copy that owns the data directory, and before any page has started WebKit.
    std::optional<Result<bool>> adopted;
    if (dir_lock) adopted = adopt_old_web_data(web.data);

    // Before the runtime: the tasks that register with it must find it there.
    shell::GlobalShortcut shortcuts;
    // Filled by setup; the dispatcher answers calls before then with "AppState missing".
    AppStateSlot state;
    runtime::Runtime runtime;
    Dispatcher dispatcher(runtime, state);
    // A start at login brings the program up in the tray, without its window.
    const auto launch_at_login = shell::LaunchAtLogin::for_this_program({"--minimized"});
    // The network work of updates runs on threads of its own, stopped first at quit.
    update::UpdateService updates(shell, update::configured_updater_options());
    commands::register_all_commands(dispatcher, runtime, shell, shortcuts, launch_at_login);
    update::register_update_commands(dispatcher, updates);
    shell.set_dispatcher(&dispatcher);
    shell.set_window_event_handler([&shell, &runtime, &state](std::string_view label, shell::WindowEvent event) {
        return event == shell::WindowEvent::CloseRequested && on_close_requested(shell, runtime, state.get(), label);
    });
    if (auto created = shell.create_window(settings_window); !created) {
        std::fprintf(stderr, "vorlix: running the application failed: %s\n", created.error().chain().c_str());
        return 1;
    }

    std::vector<std::string_view> arg_views(args.begin(), args.end());
    std::stop_source stop;
    shell::GtkTray tray;  // installed by setup; its icon goes when `run` returns
    const Services services{&runtime, &shortcuts, stop.get_token(), &tray};
    std::optional<Started> started;
    const int status = shell.run([&](shell::GtkApp& a) -> Result<void> {
        VX_TRY(auto s, setup(a, state, services, arg_views));
        started.emplace(std::move(s));
        updates.remove_leftovers();
        if (instance->role() != shell::SingleInstance::Role::Primary) {
            log::warn("vorlix_lib", "{}; running without the single-instance guard", instance->problem());
        }
        if (!lock_problem.empty()) {
            log::warn("vorlix_lib", "{}; running without the data-directory lock", lock_problem);
        }
        if (adopted && !*adopted)
            log::warn("vorlix_lib", "the web views' data of an earlier version stays where it was: {}",
                      adopted->error().chain());
        else if (adopted && **adopted)
            log::info("vorlix_lib", "the web views' data of an earlier version moved to {}", web.data.string());
        return {};
    });
    shell.set_dispatcher(nullptr);
    // A copy started from now on takes over instead of handing over to this one, which is ending.
    instance.reset();
    updates.stop();       // a hung check or download ends now; the partial file goes with it
    stop.request_stop();  // the scheduler ends at its next firing or wait
    // No command task may outlive the dispatcher. The engine and tasks still running may be
    // waiting on window work (a glow being built as the user quits): keep serving it until
    // they are done.
    std::atomic<bool> drained{false};
    std::thread drain([&] {
        if (started && started->engine.joinable()) started->engine.join();
        runtime.shutdown();
        drained = true;
    });
    while (!drained) shell.run_until([&] { return drained.load(); }, std::chrono::seconds(1));
    drain.join();
    shortcuts.stop();    // before the runtime is destroyed: its handler spawns onto it
    restart = shell.restart_requested();
    return status;
}

// Replaces this process with the program file at its own path, with the arguments it was
// started with; returns only when that fails.
void start_afresh(const std::vector<std::string>& args) {
    const auto exe = shell::running_executable();
    if (!exe) {
        std::fprintf(stderr, "vorlix: restart failed: %s\n", exe.error().message().c_str());
        return;
    }
    const std::string path = exe->string();
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    std::fprintf(stderr, "vorlix: restart failed: could not start %s: %s\n", path.c_str(), std::strerror(errno));
}

}  // namespace
}  // namespace vorlix

int main(int argc, char** argv) {
    vorlix::init_x_threads();
    vorlix::prepare_environment();
    const std::vector<std::string> args(argv, argv + argc);  // before the toolkit takes its own
    bool restart = false;
    const int status = vorlix::run(argc, argv, args, restart);
    // Only now: the data directory and the bus name the new process takes are free again.
    if (restart) vorlix::start_afresh(args);
    return status;
}
