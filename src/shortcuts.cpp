/*
 * Turns the stored dismiss chord into a registration with the global-shortcut service, and turns
 * each press into a dismissal of the newest overlay. The chord's JSON quotes are stripped, the
 * chord is parsed, and then it is registered. A press arrives on the service's listener thread and
 * is moved onto a runtime task. register_shortcut_task is the start-up form of the registration:
 * it logs the error chain instead of returning it. The handler holds `rt` and `app` by reference
 * and `state` by shared pointer, so the registration keeps only `state` alive.
 */
#include "shortcuts.hpp"

#include "logging.hpp"
#include "overlay/mod.hpp"
#include "settings_store.hpp"

namespace vorlix {

namespace {
constexpr std::string_view kTarget = "vorlix_lib::shortcuts";
constexpr std::string_view kStartupTarget = "vorlix_lib";
}  // namespace

// Only quote characters are removed, and nothing is unescaped. For example, "\"Ctrl+Alt+X\"" gives
// Ctrl+Alt+X, and a value made only of quotes gives an empty string, which the parser then judges.
std::string dismiss_accelerator_text(const std::optional<std::string>& stored) {
    if (!stored) return std::string(kDefaultDismissAccelerator);
    std::string_view text = *stored;
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(text);
}

Result<void> register_dismiss_shortcut(runtime::Runtime& rt, shell::App& app, shell::GlobalShortcut& service,
                                       std::shared_ptr<const AppState> state) {
    VX_TRY(const auto stored, settings::read_dismiss_shortcut_text(state->db));
    const std::string text = dismiss_accelerator_text(stored);
    // Both the read and the parse come before unregister_all, so either failure returns early and
    // the previous registration stays in place.
    VX_TRY(const auto accelerator, shell::parse_accelerator(text));

    (void)service.unregister_all();  // a leftover registration is replaced below anyway
    // A failure here comes after unregister_all, so it leaves no shortcut registered.
    VX_CHECK(service.register_shortcut(accelerator, [&rt, &app, state](const shell::Accelerator& a,
                                                                       shell::ShortcutEvent e) {
        on_dismiss_shortcut(rt, app, state, a, e);
    }));
    log::info(kTarget, "registered dismiss shortcut: {}", text);
    return {};
}

void register_shortcut_task(runtime::Runtime& rt, shell::App& app, shell::GlobalShortcut& service,
                            std::shared_ptr<const AppState> state) {
    if (auto registered = register_dismiss_shortcut(rt, app, service, std::move(state)); !registered)
        log::error(kStartupTarget, "shortcut register failed: {}", registered.error().chain());
}

void on_dismiss_shortcut(runtime::Runtime& rt, shell::App& app, std::shared_ptr<const AppState> state,
                         const shell::Accelerator&, shell::ShortcutEvent event) {
    // Releases and any other states are dropped, so one press dismisses once.
    if (event.state != shell::ShortcutState::Pressed) return;
    // The listener must not wait for the database or the windows.
    rt.spawn([&rt, &app, state = std::move(state)] { shortcut_dismiss(rt, app, *state); });
}

// "shortcut" is the method recorded with the dismissal, and recent_dismissals is where it is kept
// for undo. A failure is only a warning, because nobody waits on this task.
void shortcut_dismiss(runtime::Runtime& rt, shell::App& app, const AppState& state) {
    if (auto dismissed = overlay::dismiss_latest(overlay::context_of(rt, app, state), *state.recent_dismissals,
                                                 "shortcut");
        !dismissed)
        log::warn(kTarget, "shortcut dismiss failed: {}", dismissed.error().chain());
}

}  // namespace vorlix
