// The real tray on the private session bus: the item that registers with a watcher of the
// test's own, its properties, its menu as a tray host reads it over com.canonical.dbusmenu
// and clicks sent the same way; and the status icon it falls back to when no host runs.
// The handlers act on a recording shell, so what they did can be read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "fake_shell.hpp"
#include "gui_support.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/signal.hpp"
#include "gtk/tray_indicator.hpp"
#include "shell/icon.hpp"
#include "support.hpp"
#include "tray.hpp"
#include "tray_bus.hpp"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using testing::app;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records the exit status instead of ending the process; -1 means exit was never called.
class Shell : public testing::FakeShell {
public:
    std::atomic<int> exit_status{-1};
    void exit(int status) override { exit_status = status; }
};

// The requests the recording shell receives when the settings window is brought up, in this order.
const std::vector<std::string> kShown = {"show settings", "focus settings", "unminimize settings"};

// The state the handlers reach and a recording shell, with a receiver on the
// scheduler's channel.
struct Handlers {
    // Aborts when the database cannot be created, because a constructor cannot return an error.
    // received subscribes right after the state exists, so every signal a handler sends later is
    // seen.
    Handlers() {
        auto pool = db::init_db(dir.path());
        if (!pool) {
            ADD_FAILURE() << pool.error().chain();
            std::abort();
        }
        auto [tx, rx] = scheduler::signal_channel();
        state = std::make_shared<const AppState>(
            AppState{*pool, overlay::OverlayState::create(), tx, std::make_shared<overlay::RecentDismissals>()});
        received.emplace(state->scheduler_tx.subscribe());
    }
    // Drains without blocking: it collects signals until try_recv returns anything else.
    std::vector<scheduler::SchedulerSignal> signals() {
        std::vector<scheduler::SchedulerSignal> out;
        for (;;) {
            auto r = received->try_recv();
            if (auto* s = std::get_if<scheduler::SchedulerSignal>(&r)) out.push_back(*s);
            else return out;
        }
    }

    // Declared first, so the directory outlives the pool and everything else here.
    testing::TempDir dir;
    Shell shell;
    std::shared_ptr<const AppState> state;
    std::optional<scheduler::SignalReceiver> received;
    runtime::Runtime rt{1};
};

// Pumps the main loop for a while: the library works in it.
void pump(std::chrono::milliseconds how_long) {
    // Never stops early: it always runs the loop for the whole duration.
    app().run_until([] { return false; }, how_long);
}

// The program's tray, installed while the test's watcher owns its name.
class TrayGuiHost : public ::testing::Test {
protected:
    // The watcher owns its name before install_tray, so the tray finds a host and registers
    // instead of falling back.
    void SetUp() override {
        auto started = testing::TestWatcher::start();
        ASSERT_TRUE(started) << started.error().chain();
        watcher = std::move(*started);
        auto installed = tray::install_tray(tray, handlers.shell, handlers.rt, handlers.state);
        ASSERT_TRUE(installed) << installed.error().chain();
        auto registered = watcher->wait_for_item(10s);
        ASSERT_TRUE(registered) << "no item registered with the watcher";
        item = *registered;
        auto menu_path = testing::item_text(watcher->bus(), item, "Menu");
        ASSERT_TRUE(menu_path) << menu_path.error().chain();
        menu = *menu_path;
    }

    Result<testing::MenuNode> layout() { return testing::menu_layout(watcher->bus(), item.sender, menu); }

    // Clicks the entry with this label as a host would, and lets the handler run.
    void click(std::string_view label) {
        auto root = layout();
        ASSERT_TRUE(root) << root.error().chain();
        const testing::MenuNode* entry = testing::find_entry(*root, label);
        ASSERT_NE(entry, nullptr) << label;
        auto clicked = testing::click_entry(watcher->bus(), item.sender, menu, entry->id);
        ASSERT_TRUE(clicked) << clicked.error().chain();
        pump(100ms);
    }

    // First, so the shell, runtime and state outlive the tray that was installed with them.
    Handlers handlers;
    std::unique_ptr<testing::TestWatcher> watcher;
    shell::GtkTray tray;  // after the watcher: it goes first
    testing::TrayItem item;
    std::string menu;
};

TEST_F(TrayGuiHost, RegistersTheItemWithItsIdTitleAndIcon) {
    // The item's sender is the unique name of the process's shared session connection, not the
    // watcher's own one.
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(item.sender, g_dbus_connection_get_unique_name(session)) << "the item is this process's";
    g_object_unref(session);
    EXPECT_EQ(testing::item_text(watcher->bus(), item, "Id").value_or(""), "vorlix-tray");
    EXPECT_EQ(testing::item_text(watcher->bus(), item, "Title").value_or(""), "Vorlix");
    EXPECT_EQ(testing::item_text(watcher->bus(), item, "Status").value_or(""), "Active");

    // The icon is a name in a theme path, whose file holds the window icon's pixels.
    const auto name = testing::item_text(watcher->bus(), item, "IconName");
    const auto dir = testing::item_text(watcher->bus(), item, "IconThemePath");
    ASSERT_TRUE(name && dir);
    // IconName has no extension; the file is that name plus ".png" in IconThemePath.
    const std::filesystem::path file = std::filesystem::path(*dir) / (*name + ".png");
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
    ASSERT_NE(pixbuf, nullptr) << file << ": " << (error ? error->message : "");
    ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
    ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    const auto expected = shell::default_window_icon_rgba();
    // Rows are compared one by one, because a pixbuf's rowstride can exceed 128 bytes (32 pixels
    // of 4 bytes).
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (std::size_t row = 0; row < 32; ++row)
        EXPECT_TRUE(std::equal(expected.begin() + static_cast<std::ptrdiff_t>(row * 128),
                               expected.begin() + static_cast<std::ptrdiff_t>((row + 1) * 128),
                               pixels + static_cast<std::ptrdiff_t>(row) * stride))
            << "row " << row;
    g_object_unref(pixbuf);
    // The icon directory must be owner-only, mode 0700.
    EXPECT_EQ((std::filesystem::status(*dir).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_all);
}

TEST_F(TrayGuiHost, ExportsTheMenuInItsOrder) {
    auto root = layout();
    ASSERT_TRUE(root) << root.error().chain();
    std::vector<std::string> lines;
    testing::describe(*root, lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"Open Vorlix", "---", "Dismiss current glow", "Undo last dismiss", "---",
                                               "Pause reminders", "  Snooze 15 minutes", "  Snooze 30 minutes",
                                               "  Snooze 1 hour", "  Pause indefinitely", "Resume reminders", "---",
                                               "Quit"}));
}

TEST_F(TrayGuiHost, MenuClicksRunTheirActions) {
    click("Open Vorlix");
    EXPECT_EQ(handlers.shell.requests_now(), kShown);

    // The snooze end is taken from the clock inside the click, so it must lie between before + 1h
    // and after + 1h.
    const auto before = std::chrono::system_clock::now();
    click("Snooze 1 hour");
    const auto after = std::chrono::system_clock::now();
    auto snoozed = handlers.signals();
    ASSERT_EQ(snoozed.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<scheduler::Snooze>(snoozed[0]));
    const auto until = std::get<scheduler::Snooze>(snoozed[0]).until;
    EXPECT_GE(until, before + 1h);
    EXPECT_LE(until, after + 1h);

    click("Pause indefinitely");
    click("Resume reminders");
    // Each signal arrives exactly once and in click order; signals() drained the snooze already.
    EXPECT_EQ(handlers.signals(), (std::vector<scheduler::SchedulerSignal>{scheduler::Pause{}, scheduler::Resume{}}));

    EXPECT_EQ(handlers.shell.exit_status, -1);
    click("Quit");
    EXPECT_EQ(handlers.shell.exit_status, 0);
    // Quit asks the shell to exit with status 0 and makes no further window request.
    EXPECT_EQ(handlers.shell.requests_now(), kShown) << "no other window request";
}

TEST_F(TrayGuiHost, AMiddleClickOnTheItemOpensNothing) {
    // What a host sends for the middle button.
    auto activated = watcher->bus().call(item.sender, item.path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                                         g_variant_new("(ii)", 0, 0));
    ASSERT_TRUE(activated) << activated.error().chain();
    pump(100ms);
    EXPECT_THAT(handlers.shell.requests_now(), IsEmpty());
}

// Whether a popped-up menu is on screen.
bool menu_popped_up() {
    bool shown = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (!gtk_widget_get_visible(GTK_WIDGET(w->data)) || !GTK_IS_BIN(w->data)) continue;
        if (GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(w->data)))) shown = true;
    }
    g_list_free(windows);
    return shown;
}

// With no watcher on the bus the tray falls back to a status icon. A left click on it opens the
// settings window without popping up the menu, and logs nothing at info level or above.
TEST(TrayGui, WithoutAHostFallsBackToAStatusIconThatOpensTheSettingsWindow) {
    testing::LogCapture log{"info"};
    Handlers handlers;
    shell::GtkTray tray;
    auto installed = tray::install_tray(tray, handlers.shell, handlers.rt, handlers.state);
    ASSERT_TRUE(installed) << installed.error().chain();
    // The fallback icon is created later on the main loop, so the test waits for it.
    ASSERT_TRUE(app().run_until([&] { return tray.fallback_icon() != nullptr; }, 10s));
    ASSERT_TRUE(testing::activate_fallback_icon(tray));
    pump(100ms);
    EXPECT_EQ(handlers.shell.requests_now(), kShown);
    EXPECT_FALSE(menu_popped_up()) << "the menu belongs to the right button";
    EXPECT_THAT(log.messages(), IsEmpty());
}

// With no tray host at all nothing shows and nothing fails: one WARN line says why, once.
TEST(TrayGui, WithoutAnyTrayHostTheLogSaysSoOnce) {
    const std::string line =
        " WARN tray: no tray host (no StatusNotifierWatcher on the session bus, no XEmbed system tray on the screen); "
        "the tray icon does not show";
    // Runs twice, without and then with a watcher; each pass has its own log capture, state and
    // tray.
    for (const bool watched : {false, true}) {
        testing::LogCapture log{"vorlix_lib::tray=info"};
        std::unique_ptr<testing::TestWatcher> watcher;
        if (watched) {
            auto started = testing::TestWatcher::start();
            ASSERT_TRUE(started) << started.error().chain();
            watcher = std::move(*started);
        }
        Handlers handlers;
        shell::GtkTray tray(std::string(shell::kAppIndicatorLibrary), 500ms);
        ASSERT_TRUE(tray::install_tray(tray, handlers.shell, handlers.rt, handlers.state));
        if (watched) {
            ASSERT_TRUE(watcher->wait_for_item(10s)) << "no item registered with the watcher";
        }
        // 1500ms is three times the 500ms given to the tray, so any warning has time to reach the
        // log.
        pump(1500ms);
        // A watcher that owns its name leaves the log empty. Without one, the warning appears
        // exactly once.
        EXPECT_EQ(log.messages(), watched ? std::vector<std::string>{} : std::vector<std::string>{line})
            << (watched ? "with a watcher" : "without any host");
    }
}

TEST(TrayGui, AMissingLibraryOrFunctionIsAnInstallError) {
    struct Case {
        std::string library;
        std::vector<std::string> error;  // its frames, outermost first; empty ones not compared
    };
    // A library that is missing fails with two frames, and the second one (dlerror's text) is not
    // compared. GTK itself loads but lacks the symbol, which gives one frame.
    const Case cases[] = {
        {"libvorlix-no-such-indicator.so.1", {"loading libvorlix-no-such-indicator.so.1", ""}},
        {"libgtk-3.so.0", {"libgtk-3.so.0 has no app_indicator_get_type"}},
    };
    for (const auto& c : cases) {
        shell::GtkTray tray(c.library);
        Handlers handlers;
        const auto installed = tray::install_tray(tray, handlers.shell, handlers.rt, handlers.state);
        ASSERT_FALSE(installed) << c.library;
        const auto& frames = installed.error().frames();
        ASSERT_EQ(frames.size(), c.error.size()) << installed.error().chain();
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (!c.error[i].empty()) {
                EXPECT_EQ(frames[i], c.error[i]);
            }
        // A failed install creates no fallback icon either.
        EXPECT_EQ(tray.fallback_icon(), nullptr);
    }
    // dlerror's own words name the file that is missing.
    shell::GtkTray missing("libvorlix-no-such-indicator.so.1");
    Handlers handlers;
    EXPECT_THAT(tray::install_tray(missing, handlers.shell, handlers.rt, handlers.state).error().chain(),
                HasSubstr("cannot open shared object file"));
}

TEST(TrayGui, ASecondInstallIsRefusedAndTheIconDirectoryGoesWithTheTray) {
    Handlers handlers;
    std::filesystem::path dir;
    {
        auto watched = testing::TestWatcher::start();
        ASSERT_TRUE(watched) << watched.error().chain();
        shell::GtkTray tray;
        ASSERT_TRUE(tray::install_tray(tray, handlers.shell, handlers.rt, handlers.state));
        // The second install on the same tray fails with exactly this text, while the first stays
        // in place.
        EXPECT_EQ(tray::install_tray(tray, handlers.shell, handlers.rt, handlers.state).error().chain(),
                  "the tray icon is already installed");
        auto item = (*watched)->wait_for_item(10s);
        ASSERT_TRUE(item);
        // The directory is read from the item before the scope closes, so it can be checked after
        // the tray is gone.
        dir = testing::item_text((*watched)->bus(), *item, "IconThemePath").value_or("");
        ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    }
    // Destroying the tray removed its icon directory.
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace vorlix
