#include "gtk/tray_indicator.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging.hpp"

namespace vorlix::shell {

namespace {

// The library's functions, looked up by name; their types come from its header.
struct IndicatorApi {
    decltype(&app_indicator_get_type) get_type = nullptr;
    decltype(&app_indicator_set_status) set_status = nullptr;
    decltype(&app_indicator_set_menu) set_menu = nullptr;
    decltype(&app_indicator_set_icon_full) set_icon_full = nullptr;
    decltype(&app_indicator_set_icon_theme_path) set_icon_theme_path = nullptr;
    decltype(&app_indicator_set_title) set_title = nullptr;
};

template <class Fn>
Result<void> bind(void* handle, const std::string& library, const char* name, Fn& out) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) return failf("{} has no {}", library, name);
    out = reinterpret_cast<Fn>(symbol);
    return {};
}

// The handle stays open once the functions are bound: GObject types of the library are in
// use from then on and cannot be unloaded.
Result<IndicatorApi> load_api(const std::string& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return std::unexpected(Error(why ? why : "dlopen failed").context(fmt::format("loading {}", library)));
    }
    IndicatorApi api;
    Result<void> bound = bind(handle, library, "app_indicator_get_type", api.get_type);
    if (bound) bound = bind(handle, library, "app_indicator_set_status", api.set_status);
    if (bound) bound = bind(handle, library, "app_indicator_set_menu", api.set_menu);
    if (bound) bound = bind(handle, library, "app_indicator_set_icon_full", api.set_icon_full);
    if (bound) bound = bind(handle, library, "app_indicator_set_icon_theme_path", api.set_icon_theme_path);
    if (bound) bound = bind(handle, library, "app_indicator_set_title", api.set_title);
    if (!bound) {
        dlclose(handle);
        return std::unexpected(std::move(bound).error());
    }
    return api;
}

}  // namespace

struct GtkTray::Impl {
    std::string library;
    std::chrono::milliseconds host_wait{};
    guint host_check = 0;  // the timer of the one look for a tray host
    bool installed = false;
    IndicatorApi api;
    std::function<void(const MenuEvent&)> on_menu_event;
    std::function<void(const TrayIconEvent&)> on_icon_event;

    GDBusConnection* session = nullptr;  // held while the indicator lives
    GObject* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkStatusIcon* status_icon = nullptr;  // the library's, while it falls back
    std::string tooltip;
    std::filesystem::path icon_dir;
    // One per menu item: what its "activate" reports.
    struct Hook {
        Impl* impl;
        std::string id;
    };
    std::vector<std::unique_ptr<Hook>> hooks;

    void click() {
        if (on_icon_event)
            on_icon_event(TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Left, MouseButtonState::Up});
    }

    // Whether a StatusNotifier watcher took the item or an XEmbed tray took the fallback icon.
    bool shown_by_a_host() const;
    void adopt_status_icon(GtkStatusIcon* icon);
    void drop_status_icon(GtkStatusIcon* icon);
    Result<void> write_icon(const TrayImage& image, const std::string& name);
    GtkWidget* build_menu(const Menu& entries);
    void reset();
};

namespace {

constexpr const char* kImplKey = "vorlix-tray";

// The library's own fallback and unfallback, wrapped so that the status icon it makes can
// be given the tooltip and report its clicks. Main thread only, like all of GTK.
using FallbackFn = GtkStatusIcon* (*)(AppIndicator*);
using UnfallbackFn = void (*)(AppIndicator*, GtkStatusIcon*);
FallbackFn g_parent_fallback = nullptr;
UnfallbackFn g_parent_unfallback = nullptr;
GtkTray::Impl* g_constructing = nullptr;  // set while the indicator is being made

GtkTray::Impl* impl_of(AppIndicator* indicator) {
    auto* impl = static_cast<GtkTray::Impl*>(g_object_get_data(G_OBJECT(indicator), kImplKey));
    return impl != nullptr ? impl : g_constructing;
}

GtkStatusIcon* on_fallback(AppIndicator* indicator) {
    GtkStatusIcon* icon = g_parent_fallback != nullptr ? g_parent_fallback(indicator) : nullptr;
    if (icon != nullptr)
        if (GtkTray::Impl* impl = impl_of(indicator)) impl->adopt_status_icon(icon);
    return icon;
}

void on_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    if (GtkTray::Impl* impl = impl_of(indicator)) impl->drop_status_icon(icon);
    if (g_parent_unfallback != nullptr) g_parent_unfallback(indicator, icon);
}

void class_init(gpointer klass, gpointer) {
    auto* k = static_cast<AppIndicatorClass*>(klass);
    g_parent_fallback = k->fallback;
    g_parent_unfallback = k->unfallback;
    k->fallback = on_fallback;
    k->unfallback = on_unfallback;
}

// A subclass of the library's indicator that only overrides the two functions above.
GType indicator_type(GType parent) {
    static GType type = 0;
    if (type == 0) {
        GTypeQuery query;
        g_type_query(parent, &query);  // sizes as the loaded library has them
        type = g_type_register_static_simple(parent, "VorlixTrayIndicator", query.class_size, class_init,
                                             query.instance_size, nullptr, GTypeFlags(0));
    }
    return type;
}

// The first of the construction properties that the type lacks (g_object_new would only
// complain on standard error).
std::optional<std::string> missing_property(GType type, std::initializer_list<const char*> names) {
    auto* klass = static_cast<GObjectClass*>(g_type_class_ref(type));
    std::optional<std::string> missing;
    for (const char* name : names) {
        if (g_object_class_find_property(klass, name) == nullptr) {
            missing = name;
            break;
        }
    }
    g_type_class_unref(klass);
    return missing;
}

}  // namespace

bool GtkTray::Impl::shown_by_a_host() const {
    gboolean connected = FALSE;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "connected") != nullptr)
        g_object_get(indicator, "connected", &connected, nullptr);
    if (connected) return true;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return status_icon != nullptr && gtk_status_icon_is_embedded(status_icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void GtkTray::Impl::adopt_status_icon(GtkStatusIcon* icon) {
    if (status_icon == icon) return;
    status_icon = icon;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    // A left click on the icon opens the settings window; the menu stays on the right
    // button. The library's own "activate" handler would pop the menu up on the left one, so
    // it is blocked (one by one: the matched variants need a function or data to match on).
    const guint activate = g_signal_lookup("activate", GTK_TYPE_STATUS_ICON);
    while (const gulong handler = g_signal_handler_find(
               icon, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED), activate, 0, nullptr, nullptr, nullptr))
        g_signal_handler_block(icon, handler);
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                         static_cast<Impl*>(data)->click();
                     }),
                     this);
}

void GtkTray::Impl::drop_status_icon(GtkStatusIcon* icon) {
    if (status_icon != icon) return;
    g_signal_handlers_disconnect_by_data(icon, this);
    status_icon = nullptr;
}

Result<void> GtkTray::Impl::write_icon(const TrayImage& image, const std::string& name) {
    if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return failf("tray icon: {} bytes are no {}x{} RGBA image", image.rgba.size(), image.width, image.height);
    std::string dir = (std::filesystem::path(g_get_user_runtime_dir()) / "vorlix-tray-XXXXXX").string();
    if (g_mkdtemp_full(dir.data(), 0700) == nullptr)
        return failf("tray icon: creating a directory under {}: {}", g_get_user_runtime_dir(), g_strerror(errno));
    icon_dir = dir;
    const std::string file = (icon_dir / (name + ".png")).string();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        Error e(error != nullptr ? error->message : "not saved");
        g_clear_error(&error);
        return std::unexpected(std::move(e).context(fmt::format("tray icon: writing {}", file)));
    }
    return {};
}

GtkWidget* GtkTray::Impl::build_menu(const Menu& entries) {
    GtkWidget* m = gtk_menu_new();
    for (const MenuEntryRef& entry : entries) {
        GtkWidget* widget = nullptr;
        switch (entry->kind) {
            case MenuEntry::Kind::Separator:
                // A widget has one parent: each place the separator stands gets its own.
                widget = gtk_separator_menu_item_new();
                break;
            case MenuEntry::Kind::Submenu:
                widget = gtk_menu_item_new_with_label(entry->text.c_str());
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(entry->children));
                break;
            case MenuEntry::Kind::Item: {
                widget = gtk_menu_item_new_with_label(entry->text.c_str());
                hooks.push_back(std::make_unique<Hook>(Hook{this, entry->id}));
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                                     auto* hook = static_cast<Hook*>(data);
                                     if (hook->impl->on_menu_event) hook->impl->on_menu_event(MenuEvent{hook->id});
                                 }),
                                 hooks.back().get());
                break;
            }
        }
        gtk_widget_set_sensitive(widget, entry->enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(m), widget);
    }
    return m;
}

void GtkTray::Impl::reset() {
    if (host_check != 0) {
        g_source_remove(host_check);
        host_check = 0;
    }
    if (indicator != nullptr) {
        g_object_set_data(indicator, kImplKey, nullptr);
        if (status_icon != nullptr) drop_status_icon(status_icon);
        g_object_unref(indicator);
        indicator = nullptr;
    }
    if (session != nullptr) {
        g_object_unref(session);
        session = nullptr;
    }
    if (menu != nullptr) {
        gtk_widget_destroy(menu);
        g_object_unref(menu);
        menu = nullptr;
    }
    hooks.clear();
    if (!icon_dir.empty()) {
        std::error_code ignored;  // a left-over icon in the runtime directory harms nobody
        std::filesystem::remove_all(icon_dir, ignored);
        icon_dir.clear();
    }
    on_menu_event = nullptr;
    on_icon_event = nullptr;
}

GtkTray::GtkTray(std::string library, std::chrono::milliseconds host_wait) : impl_(std::make_unique<Impl>()) {
    impl_->library = std::move(library);
    impl_->host_wait = host_wait;
}

GtkTray::~GtkTray() { impl_->reset(); }

Result<void> GtkTray::install(TrayIconSpec spec) {
    Impl& impl = *impl_;
    if (impl.installed) return fail("the tray icon is already installed");
    VX_TRY(impl.api, load_api(impl.library));
    impl.tooltip = spec.tooltip;
    if (auto written = impl.write_icon(spec.icon, spec.id); !written) {
        impl.reset();
        return written;
    }
    impl.on_menu_event = std::move(spec.on_menu_event);
    impl.on_icon_event = std::move(spec.on_icon_event);

    impl.menu = GTK_WIDGET(g_object_ref_sink(impl.build_menu(spec.menu)));
    gtk_widget_show_all(impl.menu);  // the exported menu lists only what is shown

    const GType type = indicator_type(impl.api.get_type());
    if (auto missing = missing_property(type, {"id", "category"})) {
        impl.reset();
        return failf("{}'s indicator has no property {}", impl.library, *missing);
    }
    // The library opens its session-bus connection asynchronously; when its watch on the
    // watcher's name answers first, it makes its proxy on no connection and never registers.
    // With the shared connection already open, its own request is answered at once.
    impl.session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);  // none: it falls back
    g_constructing = &impl;
    impl.indicator = G_OBJECT(g_object_new(type, "id", spec.id.c_str(), "category", "ApplicationStatus", nullptr));
    g_constructing = nullptr;
    if (impl.indicator == nullptr) {
        impl.reset();
        return failf("{} made no indicator", impl.library);
    }
    g_object_set_data(impl.indicator, kImplKey, &impl);
    // The checked cast macro would call the library's get_type at link time.
    auto* indicator = reinterpret_cast<AppIndicator*>(impl.indicator);
    // The fallback looks the theme path up in the default icon theme's search path and, when
    // it is not there, reads past the end of that list before adding it: it is added here.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), impl.icon_dir.c_str());
    impl.api.set_icon_theme_path(indicator, impl.icon_dir.c_str());
    impl.api.set_icon_full(indicator, spec.id.c_str(), spec.tooltip.c_str());
    impl.api.set_title(indicator, spec.tooltip.c_str());
    impl.api.set_menu(indicator, GTK_MENU(impl.menu));
    impl.api.set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    impl.installed = true;
    // Without any host nothing shows and nothing fails: a person looking for the icon learns
    // why from the log.
    impl.host_check = g_timeout_add(static_cast<guint>(impl.host_wait.count()), [](gpointer data) -> gboolean {
        auto* i = static_cast<Impl*>(data);
        i->host_check = 0;
        if (!i->shown_by_a_host())
            log::warn("vorlix_lib::tray",
                      "tray: no tray host (no StatusNotifierWatcher on the session bus, no XEmbed system tray on the "
                      "screen); the tray icon does not show");
        return G_SOURCE_REMOVE;
    }, &impl);
    return {};
}

GtkStatusIcon* GtkTray::fallback_icon() const { return impl_->status_icon; }

}  // namespace vorlix::shell
