#include "shell/single_instance.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

namespace vorlix::shell {

namespace {

// Long enough for a busy copy, short enough that a start against a hung one does not
// seem to do nothing.
constexpr auto kHandOverTimeout = std::chrono::seconds(3);

// Registers `app`, giving up once the bus or the running copy has not answered in time:
// registration waits for the running copy's answer with no limit of its own.
bool register_within(GApplication* app, GError** error) {
    GCancellable* cancel = g_cancellable_new();
    std::jthread watchdog([cancel](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, kHandOverTimeout, [] { return false; });
        if (!stop.stop_requested()) g_cancellable_cancel(cancel);
    });
    const bool registered = g_application_register(app, cancel, error);
    watchdog.request_stop();
    watchdog.join();
    g_object_unref(cancel);
    return registered;
}

}  // namespace

struct SingleInstance::Bus {
    GDBusConnection* connection = nullptr;  // the process's shared session-bus connection
    GApplication* app = nullptr;
    gulong closed_handler = 0;
    bool owns_name = false;
    std::function<void()> on_activate;
    std::function<void()> on_bus_lost;

    ~Bus() {
        if (closed_handler) g_signal_handler_disconnect(connection, closed_handler);
        // The last reference: GLib withdraws the application's objects and asks the bus to
        // release the name, without waiting for it.
        if (app) g_object_unref(app);
        if (owns_name) {
            // The bus handles one connection's messages in order: once it has answered this,
            // the name is free for a start that comes now (or for this program started afresh).
            GVariant* pong = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                         G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            if (pong) g_variant_unref(pong);
        }
        if (connection) g_object_unref(connection);
    }
};

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier,
                                                        std::function<void()> on_activate,
                                                        std::function<void()> on_bus_lost) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    GError* error = nullptr;
    // GApplication runs as a plain copy without a bus and says nothing: ask for the bus
    // first, to know and to tell why.
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (connection == nullptr) {
        self->problem_ = fmt::format("no session bus ({})", error ? error->message : "none found");
        g_clear_error(&error);
        return self;
    }
    auto bus = std::make_unique<Bus>();
    bus->connection = connection;
    bus->on_activate = std::move(on_activate);
    bus->on_bus_lost = std::move(on_bus_lost);

    // GLib ends the process with SIGTERM when the shared connection closes, which reads as
    // an ordinary quit: the program says why it ends instead.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    bus->closed_handler = g_signal_connect(
        connection, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, Bus* b) {
            if (b->on_bus_lost) b->on_bus_lost();
        }),
        bus.get());

    bus->app = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(bus->app, "activate", G_CALLBACK(+[](GApplication*, Bus* b) {
                         if (b->on_activate) b->on_activate();
                     }),
                     bus.get());
    if (!register_within(bus->app, &error)) {
        // A hung copy, or one that quit meanwhile. Either way the data-directory lock decides
        // next whether this copy may run, so say what happened before it does.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            self->problem_ = fmt::format("the running copy did not answer the hand-over within {} s",
                                         kHandOverTimeout.count());
        } else {
            self->problem_ = fmt::format("handing over to the running copy failed: {}", error ? error->message : "no reply");
        }
        g_clear_error(&error);
        fmt::print(stderr, "vorlix: {}; going on without it\n", self->problem_);
        std::fflush(stderr);
        self->role_ = Role::Unanswered;
        self->bus_ = std::move(bus);
        return self;
    }
    if (g_application_get_is_remote(bus->app)) {
        // Another copy runs: it shows itself on "activate". The call is sent before this
        // copy ends.
        g_application_activate(bus->app);
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
        self->role_ = Role::Handed;
        return self;
    }
    self->role_ = Role::Primary;
    bus->owns_name = true;
    self->bus_ = std::move(bus);
    return self;
}

SingleInstance::~SingleInstance() = default;

}  // namespace vorlix::shell
