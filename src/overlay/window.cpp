#include "overlay/window.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"

namespace vorlix::overlay {

namespace {

constexpr std::string_view kTarget = "vorlix_lib::overlay::window";

// application/x-www-form-urlencoded byte serialisation. Hand-written: GLib's URI escaping
// keeps "~" and has no "+" for spaces, so it does not give what a browser form sends.
void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        if (alnum || b == '*' || b == '-' || b == '.' || b == '_') {
            out.push_back(c);
        } else if (b == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
}

class QueryWriter {
public:
    void pair(std::string_view key, std::string_view value) {
        if (!out_.empty()) out_.push_back('&');
        append_form_encoded(out_, key);
        out_.push_back('=');
        append_form_encoded(out_, value);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// The bands the overlay page draws for this edges text: none for empty text, the top one for
// text that is not a JSON list, else one per entry (only string entries can name an edge).
std::vector<std::string> page_edges(const std::string& text) {
    if (text.empty()) return {};
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_array()) return {"top"};
    std::vector<std::string> edges;
    for (const auto& item : json)
        if (item.is_string()) edges.push_back(item.get<std::string>());
    return edges;
}

}  // namespace

shell::GlowMotion glow_motion(const GlowStyle& style) {
    // Read as the page reads its query: the period's default is the page's.
    shell::GlowMotion m;
    m.pulse = style.pulse == 1;
    if (style.pulse_period_ms) m.pulse_ms = *style.pulse_period_ms;
    m.fade_in_ms = style.fade_in_ms;
    m.fade_out_ms = style.fade_out_ms;
    const auto& e = style.completion_effect;
    m.effect = e == "flash" || e == "ripple" || e == "slide" || e == "dissolve" || e == "sparkle";
    m.effect_without_fade = e == "slide" || e == "dissolve";
    return m;
}

std::string overlay_query(const GlowStyle& style, std::string_view name) {
    QueryWriter q;
    q.pair("color", style.color);
    q.pair("size", fmt::format("{}", style.size_px));
    q.pair("opacity", fmt::format("{:.3f}", style.opacity));
    q.pair("edges", style.edges);
    q.pair("pulse", style.pulse == 1 ? "1" : "0");
    if (style.pulse_period_ms) q.pair("pulse_ms", fmt::format("{}", *style.pulse_period_ms));
    q.pair("fade_in_ms", fmt::format("{}", style.fade_in_ms));
    q.pair("fade_out_ms", fmt::format("{}", style.fade_out_ms));
    q.pair("effect", style.completion_effect);
    if (style.name_position != "off") {
        q.pair("name", name);
        q.pair("name_position", style.name_position);
        if (style.name_color && !style.name_color->empty()) q.pair("name_color", *style.name_color);
    }
    return q.take();
}

std::string overlay_url(const GlowStyle& style, std::string_view name) {
    // Never "/overlay/" alone: most keys are always written.
    return "/overlay/?" + overlay_query(style, name);
}

shell::WindowSpec overlay_window_spec(const std::string& label, const GlowStyle& style, std::string_view name) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.url = overlay_url(style, name);
    spec.title = "";
    spec.visible = false;  // shown once every window of the glow is built
    spec.resizable = false;
    spec.decorations = false;
    spec.transparent = true;
    spec.always_on_top = true;
    spec.focusable = false;
    spec.skip_taskbar = true;
    spec.unmanaged = true;
    spec.drawn_edges = page_edges(style.edges);
    spec.band_px = style.size_px;
    spec.motion = glow_motion(style);
    return spec;
}

shell::WindowSpec overlay_spare_spec() {
    shell::WindowSpec spec = overlay_window_spec("", GlowStyle{}, "");
    spec.url = "/overlay/";
    spec.drawn_edges.emplace();  // the bare page draws no band
    return spec;
}

Result<void> build_overlay_window(shell::App& app, const std::string& label, const shell::Monitor& monitor,
                                  const GlowStyle& style, std::string_view name) {
    if (auto built = app.build_window(overlay_window_spec(label, style, name)); !built)
        return std::unexpected(std::move(built).error().context(fmt::format("building window {}", label)));

    // The whole monitor, panels included; a window that cannot be moved keeps the shell's place.
    (void)app.set_position(label, monitor.x, monitor.y);
    (void)app.set_size(label, monitor.width, monitor.height);

    if (auto hinted = app.set_dock_type_hint(label); !hinted)
        log::warn(kTarget, "overlay type-hint: gtk_window() failed: {}", hinted.error());
    return {};
}

void make_click_through(shell::App& app, const std::string& label) {
    auto done = app.make_click_through(label);
    if (done) return;
    if (done.error().kind() == ErrorKind::WindowNotRealised)
        log::warn(kTarget, "overlay click-through: gdk::Window not realised post-show");
    else
        log::warn(kTarget, "overlay click-through: gtk_window() failed: {}", done.error());
}

}  // namespace vorlix::overlay
