#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace vorlix::shell {

namespace {

// Long enough for a busy copy, short enough that a start against a hung one does not
// seem to do nothing.
constexpr int kHandOverTimeoutMs = 3'000;
constexpr const char* kInterface = "app.vorlix.desktop.Instance";
constexpr const char* kObjectPath = "/app/vorlix/desktop/Instance";
constexpr const char* kIntrospection =
    "<node><interface name='app.vorlix.desktop.Instance'>"
    "<method name='Activate'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

std::string current_dir() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

GVariant* args_variant(const std::vector<std::string>& args, const std::string& cwd) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& a : args) g_variant_builder_add(&list, "s", a.c_str());
    return g_variant_new("(ass)", &list, cwd.c_str());
}

}  // namespace

struct SingleInstance::Bus {
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::string owned_name;  // the name this copy owns, given back when it ends
    Activate on_activate;

    ~Bus() {
        if (!owned_name.empty()) {
            // The connection is the process's shared one and outlives this: give the name back
            // now, so that a start while this copy is ending takes over instead of handing over.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", owned_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                nullptr);
            if (reply) g_variant_unref(reply);
        }
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        if (node) g_dbus_node_info_unref(node);
        if (connection) g_object_unref(connection);
    }
};

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier,
                                                        const std::vector<std::string>& args, Activate on_activate) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    auto bus = std::make_unique<Bus>();
    bus->on_activate = std::move(on_activate);

    GError* error = nullptr;
    bus->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus->connection == nullptr) {
        self->problem_ = fmt::format("no session bus ({})", error ? error->message : "none found");
        g_clear_error(&error);
        return self;
    }

    // Register the object before owning the name, so a later start never finds it missing.
    bus->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
            auto* b = static_cast<Bus*>(data);
            if (g_strcmp0(method, "Activate") != 0) {
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                      "unknown method");
                return;
            }
            GVariantIter* iter = nullptr;
            const gchar* cwd = nullptr;
            g_variant_get(parameters, "(as&s)", &iter, &cwd);
            std::vector<std::string> received;
            const gchar* arg = nullptr;
            while (g_variant_iter_next(iter, "&s", &arg)) received.emplace_back(arg);
            g_variant_iter_free(iter);
            std::string dir = cwd ? cwd : "";
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (b->on_activate) b->on_activate(std::move(received), std::move(dir));
        },
        nullptr, nullptr, {}};
    bus->registration = g_dbus_connection_register_object(bus->connection, kObjectPath, bus->node->interfaces[0],
                                                          &vtable, bus.get(), nullptr, &error);
    if (bus->registration == 0) {
        self->problem_ = fmt::format("cannot register the instance object: {}", error ? error->message : "unknown");
        g_clear_error(&error);
        return self;
    }

    GVariant* reply = g_dbus_connection_call_sync(
        bus->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", identifier.c_str(), 0x4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        self->problem_ = fmt::format("cannot request the instance name: {}", error ? error->message : "no reply");
        g_clear_error(&error);
        return self;
    }
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);

    constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
    if (outcome == kPrimaryOwner || outcome == kAlreadyOwner) {
        self->role_ = Role::Primary;
        bus->owned_name = identifier;
        self->bus_ = std::move(bus);
        return self;
    }

    // Someone else runs: hand over and let this copy end.
    GVariant* handed = g_dbus_connection_call_sync(bus->connection, identifier.c_str(), kObjectPath, kInterface,
                                                   "Activate", args_variant(args, current_dir()), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, kHandOverTimeoutMs, nullptr, &error);
    if (handed) {
        g_variant_unref(handed);
        self->role_ = Role::Handed;
        return self;
    }
    // A hung copy, or one that quit meanwhile. Either way the data-directory lock decides
    // next whether this copy may run, so say what happened before it does.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        self->problem_ = fmt::format("the running copy did not answer the hand-over within {} s", kHandOverTimeoutMs / 1000);
    } else {
        self->problem_ = fmt::format("handing over to the running copy failed: {}", error ? error->message : "no reply");
    }
    g_clear_error(&error);
    fmt::print(stderr, "vorlix: {}; going on without it\n", self->problem_);
    std::fflush(stderr);
    return self;
}

SingleInstance::~SingleInstance() = default;

}  // namespace vorlix::shell
