/*
 * BusClient opens a session-bus connection separate from the process's shared one, and turns each
 * D-Bus method call into a wait on the main loop. TestWatcher serves the watcher interface on such
 * a connection and records in items_ every item that registers. The free functions then use the
 * watcher's BusClient and a recorded TrayItem: they read properties, fetch the dbusmenu layout
 * into a MenuNode tree, and render it, search it or click an entry of it. A watcher must be
 * started before the tray is installed, and registrations are only seen while some call here pumps
 * the main loop.
 */
#pragma once
// The desktop side of a tray, played by the test on the private session bus: a
// StatusNotifierWatcher that records the items registering with it, and a client that reads
// an item's properties and its com.canonical.dbusmenu menu and clicks its entries. Every call
// is asynchronous and waited for while the main loop runs, so items served by this very
// process answer too.

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "gui_support.hpp"

namespace vorlix::testing {

using VariantPtr = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// Adopts one reference without adding one. A null pointer gives an empty VariantPtr, whose deleter
// is never called.
inline VariantPtr own(GVariant* v) { return VariantPtr(v, &g_variant_unref); }

// A connection of its own to the session bus.
class BusClient {
public:
    // g_dbus_connection_new_for_address_sync makes a new connection rather than the process-wide
    // one from g_bus_get. The watcher therefore gets its own unique name, apart from any item this
    // same process exports. MESSAGE_BUS_CONNECTION makes GDBus send Hello, so the connection gets
    // a unique name and can own well-known names.
    static Result<std::unique_ptr<BusClient>> connect() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusConnection* conn = nullptr;
        if (address != nullptr) {
            conn = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (conn == nullptr) {
            // If the address lookup fails, error is set and conn stays null. The fallback text
            // covers a null connection with no error.
            std::string message = error ? error->message : "no session bus";
            g_clear_error(&error);
            return fail(std::move(message));
        }
        return std::unique_ptr<BusClient>(new BusClient(conn));
    }
    // Closes before unreffing, so the connection and every name it owns leave the bus now rather
    // than whenever the last reference goes.
    ~BusClient() {
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
    }
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    GDBusConnection* get() const { return conn_; }

    // Takes the floating `params`; the reply's body, or the error's text.
    Result<VariantPtr> call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                            GVariant* params, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // The result of one call, filled in by the reply callback on the main loop.
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        };
        auto pending = std::make_shared<Pending>();
        // The callback receives its own heap-held reference. If run_until gives up first, a late
        // reply still writes into a Pending that is alive, and never into a freed stack frame.
        auto* keep = new std::shared_ptr<Pending>(pending);
        // g_dbus_connection_call sinks the floating params, so the caller must not unref them.
        g_dbus_connection_call(
            conn_, dest.c_str(), path.c_str(), iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
            static_cast<int>(timeout.count()), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes the heap-held shared_ptr back so it is freed however the callback returns.
                std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
                GError* error = nullptr;
                (*p)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error != nullptr) (*p)->error = error->message;
                g_clear_error(&error);
                (*p)->done = true;
            },
            keep);
        // Waits one second longer than the D-Bus timeout, so a GDBus timeout arrives as an error
        // text. "no answer" is left for a loop that never delivered the callback.
        if (!app().run_until([&] { return pending->done; }, timeout + std::chrono::seconds(1)))
            return failf("{} on {} {}: no answer", method, dest, path);
        // A null reply means the call failed, and the callback has already stored GError's
        // message.
        if (pending->reply == nullptr) return failf("{} on {} {}: {}", method, dest, path, pending->error);
        // The reply from g_dbus_connection_call_finish is a full reference, owned from here on.
        return own(pending->reply);
    }

private:
    explicit BusClient(GDBusConnection* conn) : conn_(conn) {}
    // Owned: closed and unreffed by the destructor.
    GDBusConnection* conn_;
};

// An item as it registered: the sender's unique name and its object path.
struct TrayItem {
    // The bus name the item is reached at. This is the caller's unique name, or the well-known
    // name it passed instead of a path.
    std::string sender;
    // The object path of the StatusNotifierItem at that name.
    std::string path;
};

// A StatusNotifierWatcher that says a host is there.
class TestWatcher {
public:
    // The well-known name tray libraries look for. Owning it is what makes an item register here.
    static constexpr const char* kName = "org.kde.StatusNotifierWatcher";

    // Any step that fails returns its error. The partly set up watcher is then destroyed, which
    // releases only what serve got as far as.
    static Result<std::unique_ptr<TestWatcher>> start() {
        VX_TRY(auto bus, BusClient::connect());
        std::unique_ptr<TestWatcher> w(new TestWatcher(std::move(bus)));
        VX_CHECK(w->serve());
        return w;
    }
    // Each resource is released only if serve obtained it. The name goes first, so no new call
    // reaches an object that is being unregistered. bus_ closes last, as a member, after this
    // body.
    ~TestWatcher() {
        if (owner_ != 0) g_bus_unown_name(owner_);
        if (object_ != 0) g_dbus_connection_unregister_object(bus_->get(), object_);
        if (info_ != nullptr) g_dbus_node_info_unref(info_);
    }
    TestWatcher(const TestWatcher&) = delete;
    TestWatcher& operator=(const TestWatcher&) = delete;

    // Calls to items go out on the watcher's own connection, never on the shared connection of the
    // tray under test.
    BusClient& bus() { return *bus_; }

    // The first item registered by a sender other than `not_from`, waited for.
    std::optional<TrayItem> wait_for_item(std::chrono::milliseconds timeout, const std::string& not_from = "") {
        std::optional<TrayItem> found;
        app().run_until(
            [&] {
                // Every pass scans all recorded items, and each match overwrites found, so the
                // result is the last matching item. With an empty not_from any item matches, since
                // a sender is never empty. std::nullopt comes back after the timeout.
                for (const auto& item : items_)
                    if (item.sender != not_from) found = item;
                return found.has_value();
            },
            timeout);
        return found;
    }

private:
    explicit TestWatcher(std::unique_ptr<BusClient> bus) : bus_(std::move(bus)) {}

    // Builds the interface from the XML, exports it at /StatusNotifierWatcher, then owns kName.
    // The name comes last so that no client sees the name before the object answers.
    Result<void> serve() {
        static constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";
        GError* error = nullptr;
        info_ = g_dbus_node_info_new_for_xml(kXml, &error);
        if (info_ == nullptr) return fail(take(error));
        // Static and shared by every watcher: each registration passes its own this as user data.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
                // Every method is acknowledged with an empty reply. Only
                // RegisterStatusNotifierItem is recorded; RegisterStatusNotifierHost and any other
                // method change nothing.
                auto* self = static_cast<TestWatcher*>(data);
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    // "&s" borrows the string out of params, so it is copied into s before params
                    // goes away.
                    g_variant_get(params, "(&s)", &service);
                    const std::string s = service;
                    // Either an object path of the sender's or a bus name with the usual path.
                    self->items_.push_back(s.starts_with("/") ? TrayItem{sender, s} : TrayItem{s, "/StatusNotifierItem"});
                }
                // A null value sends the empty reply "()" that these methods declare.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
               gpointer data) -> GVariant* {
                auto* self = static_cast<TestWatcher*>(data);
                const std::string_view p = property;
                // A host is always claimed to be present, so items register instead of giving up
                // on the tray.
                if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (p == "ProtocolVersion") return g_variant_new_int32(0);
                // Any other property name ends here and gets RegisteredStatusNotifierItems, built
                // as sender plus path. For example, ":1.7" and "/StatusNotifierItem" give
                // ":1.7/StatusNotifierItem".
                GVariantBuilder names;
                g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
                for (const auto& item : self->items_)
                    g_variant_builder_add(&names, "s", (item.sender + item.path).c_str());
                return g_variant_builder_end(&names);
            },
            nullptr,
            {}};
        // interfaces[0] is the only interface in kXml.
        object_ = g_dbus_connection_register_object(bus_->get(), "/StatusNotifierWatcher", info_->interfaces[0],
                                                    &vtable, this, nullptr, &error);
        if (object_ == 0) return fail(take(error));
        owner_ = g_bus_own_name_on_connection(
            bus_->get(), kName, G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer data) { static_cast<TestWatcher*>(data)->state_ = 1; },
            [](GDBusConnection*, const gchar*, gpointer data) { static_cast<TestWatcher*>(data)->state_ = 2; }, this,
            nullptr);
        // Fails if neither callback came within five seconds, or if the name was lost, for example
        // because another watcher already owns it. With flag NONE there is no queueing or
        // replacing.
        if (!app().run_until([&] { return state_ != 0; }, std::chrono::seconds(5)) || state_ != 1)
            return failf("could not own {}", kName);
        return {};
    }

    // Consumes error: the message is copied and error is freed and nulled.
    static std::string take(GError*& error) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return message;
    }

    // Declared first so that it is destroyed last, after the destructor has used it to unown and
    // unregister.
    std::unique_ptr<BusClient> bus_;
    GDBusNodeInfo* info_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    int state_ = 0;  // 1 owned, 2 lost
    // Appended to by the method handler on the main loop, and read by wait_for_item and the
    // property getter.
    std::vector<TrayItem> items_;
};

// The item's properties of the StatusNotifierItem interface, by name.
inline Result<VariantPtr> item_property(BusClient& bus, const TrayItem& item, const char* name) {
    // Properties.Get replies with "(v)", the value boxed in a variant.
    VX_TRY(auto reply, bus.call(item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name)));
    GVariant* value = nullptr;
    // "(v)" gives a new reference to the inner value, which own adopts.
    g_variant_get(reply.get(), "(v)", &value);
    return own(value);
}

// Accepts object paths as well as strings, because properties such as Menu have type "o". Any
// other type fails with, for example, "Menu is of type i".
inline Result<std::string> item_text(BusClient& bus, const TrayItem& item, const char* name) {
    VX_TRY(auto value, item_property(bus, item, name));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))
        return failf("{} is of type {}", name, g_variant_get_type_string(value.get()));
    return std::string(g_variant_get_string(value.get(), nullptr));
}

// One entry of a dbusmenu layout.
struct MenuNode {
    // The dbusmenu id that Event takes to click this entry.
    int id = 0;
    std::string label;
    std::string type;              // "separator" or empty for a standard item
    std::string children_display;  // "submenu" for an entry with children
    // Both flags default to true, which is also their value when the layout omits the property.
    bool enabled = true;
    bool visible = true;
    std::vector<MenuNode> children;
};

// A node is "(ia{sv}av)": its id, its properties, and its children, each of them a variant
// wrapping another such node. That is why the function recurses once for each child.
inline MenuNode read_node(GVariant* node) {
    MenuNode out;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // "@" hands back new references to props and children, dropped at the end.
    g_variant_get(node, "(i@a{sv}@av)", &out.id, &props, &children);
    const gchar* text = nullptr;
    // "&s" borrows from props; each text is copied into a std::string before props is unreffed.
    if (g_variant_lookup(props, "label", "&s", &text)) out.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) out.type = text;
    if (g_variant_lookup(props, "children-display", "&s", &text)) out.children_display = text;
    // g_variant_lookup writes flag only when the key exists, so an absent key leaves the default
    // true in out.
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) out.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) out.visible = flag;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    while (GVariant* child = g_variant_iter_next_value(&iter)) {
        GVariant* inner = g_variant_get_variant(child);
        out.children.push_back(read_node(inner));
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return out;
}

// The arguments are parent id 0 (the root), recursion depth -1 (every level) and an empty property
// list (all properties).
inline Result<MenuNode> menu_layout(BusClient& bus, const std::string& sender, const std::string& menu_path) {
    VX_TRY(auto reply, bus.call(sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
    // The reply is "(u(ia{sv}av))", the layout revision followed by the root node, so child 1 is
    // the tree.
    GVariant* layout = g_variant_get_child_value(reply.get(), 1);
    MenuNode root = read_node(layout);
    g_variant_unref(layout);
    return root;
}

// What a user sees of a menu, one line per visible entry: "---" for a separator, a label,
// "  " before the entries of a submenu, "(disabled)" after an entry that cannot be clicked.
inline void describe(const MenuNode& node, std::vector<std::string>& out, const std::string& indent = "") {
    for (const auto& child : node.children) {
        // A hidden entry is skipped together with all of its children.
        if (!child.visible) continue;
        std::string line = indent + (child.type == "separator" ? "---" : child.label);
        if (!child.enabled) line += " (disabled)";
        out.push_back(std::move(line));
        // Only entries marked "submenu" are expanded. In the expected menu, "Pause reminders" is
        // followed by "  Snooze 15 minutes" and the other snooze entries.
        if (child.children_display == "submenu") describe(child, out, indent + "  ");
    }
}

// Searches depth-first in menu order, hidden and disabled entries included, and returns the first
// match. Separators carry no label, so an empty label can match one.
inline const MenuNode* find_entry(const MenuNode& node, std::string_view label) {
    for (const auto& child : node.children) {
        if (child.label == label) return &child;
        if (const MenuNode* inner = find_entry(child, label)) return inner;
    }
    return nullptr;
}

// A click on the entry as a tray host sends it.
inline Result<void> click_entry(BusClient& bus, const std::string& sender, const std::string& menu_path, int id) {
    // AboutToShow on the root comes first, as a host sends it before showing the menu. Event then
    // carries the id, "clicked", an empty data string and a millisecond timestamp. Both replies
    // are ignored; only a failure of either call matters.
    VX_TRY(auto shown, bus.call(sender, menu_path, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0)));
    VX_TRY(auto clicked, bus.call(sender, menu_path, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""),
                                                static_cast<guint32>(g_get_monotonic_time() / 1000))));
    return {};
}

}  // namespace vorlix::testing
