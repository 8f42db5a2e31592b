/*
 * Turns accelerator text such as "Ctrl+Shift+K" into X modifier bits and a keysym, and serves
 * system-wide key grabs from one listener thread that owns its own X connection. Callers queue a
 * request under the mutex, wake the listener through an eventfd, and block on a promise until the
 * listener has carried the request out. The listener alternates between draining that queue,
 * dispatching pending X key events to handlers and polling both descriptors. Each chord is grabbed
 * on the root window once for every CapsLock and NumLock combination. stop() sets the stopping
 * flag, wakes the thread and joins it exactly once.
 */
#include "shell/global_shortcut.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "linux_x_error.hpp"
#include "logging.hpp"
#include "runtime/mutex.hpp"
#include "strings.hpp"

namespace vorlix::shell {

// Breaks the build if the header's modifier values ever differ from X's masks, since accelerator
// bits are sent to the server as they are.
static_assert(kShift == ShiftMask && kControl == ControlMask && kAlt == Mod1Mask && kSuper == Mod4Mask);

namespace {

constexpr std::string_view kTarget = "vorlix_shell::global_shortcut";
// Only these four bits decide whether a key press matches a chord; lock bits in an event's state
// are masked off.
constexpr unsigned kChordMask = kShift | kControl | kAlt | kSuper;

// Case-insensitive table lookup; several spellings share one bit, and both "CommandOrControl" and
// "Command" are listed, so each name maps to exactly one entry.
std::optional<unsigned> modifier_named(std::string_view name) {
    struct Entry {
        std::string_view name;
        unsigned bits;
    };
    static constexpr Entry kModifiers[] = {
        {"CommandOrControl", kControl},
        {"CmdOrCtrl", kControl},
        {"Control", kControl},
        {"Ctrl", kControl},
        {"Shift", kShift},
        {"Alt", kAlt},
        {"Option", kAlt},
        {"Super", kSuper},
        {"Meta", kSuper},
        {"Command", kSuper},
        {"Cmd", kSuper},
    };
    for (const auto& m : kModifiers)
        if (equals_ignoring_ascii_case(name, m.name)) return m.bits;
    return std::nullopt;
}

// Callers pass a non-empty name: parse_accelerator rejects empty parts before any lookup. Letters
// always map to the lower-case keysym, so "A" and "a" give XK_a.
std::optional<std::uint32_t> key_named(std::string_view name) {
    if (name.size() == 1) {
        const char c = ascii_lower(name[0]);
        if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(XK_a + (c - 'a'));
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(XK_0 + (c - '0'));
        return std::nullopt;
    }
    // F followed by one or two digits with no leading zero: "f12" gives n = 12 and XK_F1 + 11,
    // while "F0", "F05" and "F123" are refused.
    if ((name[0] == 'F' || name[0] == 'f') && name.size() <= 3 && name[1] != '0') {
        int n = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24) return static_cast<std::uint32_t>(XK_F1 + (n - 1));  // F1…F24 are consecutive
        return std::nullopt;
    }
    struct Entry {
        std::string_view name;
        std::uint32_t keysym;
    };
    static constexpr Entry kKeys[] = {
        {"Up", XK_Up},
        {"Down", XK_Down},
        {"Left", XK_Left},
        {"Right", XK_Right},
        {"ArrowUp", XK_Up},
        {"ArrowDown", XK_Down},
        {"ArrowLeft", XK_Left},
        {"ArrowRight", XK_Right},
        {"Space", XK_space},
        {"Enter", XK_Return},
        {"Return", XK_Return},
        {"Escape", XK_Escape},
        {"Esc", XK_Escape},
        {"Tab", XK_Tab},
        {"Backspace", XK_BackSpace},
        {"Delete", XK_Delete},
        {"Insert", XK_Insert},
        {"Home", XK_Home},
        {"End", XK_End},
        {"PageUp", XK_Page_Up},
        {"PageDown", XK_Page_Down},
        {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright},
        {"Minus", XK_minus},
        {"Equal", XK_equal},
        {"Comma", XK_comma},
        {"Period", XK_period},
        {"Slash", XK_slash},
        {"Backslash", XK_backslash},
        {"Semicolon", XK_semicolon},
        {"Quote", XK_apostrophe},
        {"Backquote", XK_grave},
        {"Plus", XK_plus},
    };
    for (const auto& k : kKeys)
        if (equals_ignoring_ascii_case(name, k.name)) return k.keysym;
    return std::nullopt;
}

// The modifier bit that NumLock sets on this server; Mod2 almost everywhere.
unsigned numlock_mask(Display* display) {
    unsigned mask = 0;
    const KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
        // A row m of the modifier map lists the keycodes that set bit m; for example, NumLock
        // found in row 4 gives 1 << 4, which is Mod2Mask. Without a NumLock keycode the scan is
        // skipped.
        for (int m = 0; m < 8 && numlock != 0; ++m)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[m * map->max_keypermod + k] == numlock) mask = 1u << m;
        XFreeModifiermap(map);
    }
    return mask != 0 ? mask : Mod2Mask;
}

}  // namespace

// Every part except the last must be a modifier, and the last must be a key. Repeated modifiers
// are simply OR-ed together.
Result<Accelerator> parse_accelerator(std::string_view text) {
    const auto invalid = [&](std::string_view reason) -> Result<Accelerator> {
        return failf("invalid accelerator \"{}\": {}", text, reason);
    };
    if (trim_ascii_space(text).empty()) return invalid("empty");

    std::vector<std::string_view> parts;
    // Splits at every '+', trimming each part, so "Ctrl + A" gives "Ctrl" and "A". A trailing or
    // doubled '+' leaves an empty part, which is rejected below.
    for (std::size_t start = 0;;) {
        const std::size_t plus = text.find('+', start);
        const std::size_t length = plus == std::string_view::npos ? std::string_view::npos : plus - start;
        parts.push_back(trim_ascii_space(text.substr(start, length)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }

    Accelerator accelerator;
    accelerator.text = std::string(text);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view name = parts[i];
        const bool last = i + 1 == parts.size();
        if (name.empty()) return invalid("empty name (the + key is written \"Plus\")");
        const auto modifier = modifier_named(name);
        if (!last) {
            if (modifier) {
                accelerator.modifiers |= *modifier;
                continue;
            }
            // Distinguishes a misplaced key such as "A+Ctrl" from a name that is neither a
            // modifier nor a key, so the reason given is accurate.
            if (key_named(name))
                return invalid(fmt::format("key \"{}\" where a modifier belongs (one key, at the end)", name));
            return invalid(fmt::format("unknown modifier \"{}\"", name));
        }
        // The last part is tried as a key first; a known modifier name there, as in "Shift+Ctrl",
        // means the key is missing.
        if (const auto key = key_named(name)) {
            accelerator.keysym = *key;
        } else if (modifier) {
            return invalid("no key after the modifiers");
        } else {
            return invalid(fmt::format("unknown key \"{}\"", name));
        }
    }
    return accelerator;
}

namespace {

enum class RequestKind { Register, UnregisterAll };

struct Request {
    RequestKind kind = RequestKind::Register;
    Accelerator accelerator;
    GlobalShortcut::Handler handler;
    std::promise<Result<void>> answer;
};

}  // namespace

// The queue and the eventfd are shared with caller threads; everything from display onward is
// touched only by the listener.
struct GlobalShortcut::Impl {
    struct Queue {
        std::deque<Request> requests;
        bool stopping = false;
    };

    // One grabbed chord, as the listener keeps it.
    struct Grab {
        Accelerator accelerator;
        KeyCode keycode = 0;
        Handler handler;
        bool down = false;  // pressed and not yet released: a repeat is no new press
    };

    std::optional<std::string> display_name;
    int wake_fd = -1;
    runtime::Mutex<Queue> queue;
    std::thread thread;
    std::thread::id listener_id;
    // Lets a second stop(), for example from the destructor after an explicit call, skip the join.
    std::once_flag joined;

    // Owned by the listener thread alone.
    Display* display = nullptr;
    std::string unavailable;  // why there is no display
    unsigned numlock = Mod2Mask;
    std::vector<Grab> grabs;

    Result<void> submit(RequestKind kind, Accelerator accelerator, Handler handler) {
        // A handler runs on the listener, which is the only thread that can answer, so waiting
        // here would never end.
        if (std::this_thread::get_id() == listener_id)
            return fail("global shortcuts cannot be changed from a shortcut handler");
        std::future<Result<void>> answer;
        {
            auto q = queue.lock();
            // wake_fd below zero means the constructor started no thread, so nothing would ever
            // answer a queued request.
            if (wake_fd < 0) return fail("global shortcuts unavailable: the listener could not start");
            if (q->stopping) return fail("the global shortcut service has stopped");
            Request request{kind, std::move(accelerator), std::move(handler), {}};
            answer = request.answer.get_future();
            q->requests.push_back(std::move(request));
        }
        wake();
        // Blocks until the listener sets the promise, either in the loop or when it shuts down.
        return answer.get();
    }

    void wake() const {
        const std::uint64_t one = 1;
        // Only fails when the counter is saturated, and then the listener wakes anyway.
        (void)!write(wake_fd, &one, sizeof one);
    }

    void run() {
        const char* name = display_name ? display_name->c_str() : nullptr;
        display = XOpenDisplay(name);
        if (display == nullptr) {
            unavailable = fmt::format("cannot open X display \"{}\"", XDisplayName(name));
        } else {
            // A stray error on this connection is logged, not the end of the process.
            install_x_error_handler();
            // Held keys then repeat as presses alone, which the grab treats as one press.
            XkbSetDetectableAutoRepeat(display, True, nullptr);
            numlock = numlock_mask(display);
        }

        for (;;) {
            std::deque<Request> batch;
            bool stopping = false;
            {
                auto q = queue.lock();
                // Takes the whole queue at once, so the lock is not held across X round trips.
                batch = std::exchange(q->requests, {});
                stopping = q->stopping;
            }
            // Requests queued before stop are still carried out and answered before the loop ends.
            for (auto& request : batch) request.answer.set_value(carry_out(request));
            if (stopping) break;

            if (display != nullptr) {
                // Xlib may already have read events off the socket into its own buffer; poll would
                // not report those, so they are drained first.
                while (XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    deliver(event);
                }
            }
            // With no display only the eventfd is polled, and the -1 timeout waits until a wake or
            // X data arrives. EINTR simply goes round again.
            std::array<pollfd, 2> fds{{{wake_fd, POLLIN, 0}, {display ? ConnectionNumber(display) : -1, POLLIN, 0}}};
            if (poll(fds.data(), display ? 2 : 1, -1) < 0 && errno != EINTR) {
                log::error(kTarget, "global shortcut listener stops: poll failed: {}", std::strerror(errno));
                break;
            }
            // Reading the nonblocking eventfd resets its counter, so several wakes collapse into
            // one and the next poll blocks again.
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!read(wake_fd, &count, sizeof count);
            }
        }

        // Reached on stop or on a poll failure; stopping is set so submit refuses new work, and
        // requests that arrived after the last drain are failed rather than left waiting.
        std::deque<Request> left;
        {
            auto q = queue.lock();
            q->stopping = true;
            left = std::exchange(q->requests, {});
        }
        for (auto& request : left) request.answer.set_value(fail("the global shortcut service has stopped"));
        if (display != nullptr) {
            release_all();
            XCloseDisplay(display);
            display = nullptr;
        }
    }

    Result<void> carry_out(const Request& request) {
        if (request.kind == RequestKind::UnregisterAll) {
            release_all();
            return {};
        }
        return grab(request.accelerator, request.handler);
    }

    // Four grabs per chord let it fire whatever the CapsLock and NumLock states. With numlock =
    // Mod2 (0x10) the variants are 0, 0x02, 0x10 and 0x12.
    std::array<unsigned, 4> lock_variants() const { return {0u, LockMask, numlock, LockMask | numlock}; }

    // A keysym absent from the current keymap gives keycode 0, so a chord is refused rather than
    // grabbed on no key.
    Result<void> grab(const Accelerator& accelerator, const Handler& handler) {
        if (display == nullptr) return failf("cannot register shortcut \"{}\": {}", accelerator.text, unavailable);
        const KeyCode keycode = XKeysymToKeycode(display, accelerator.keysym);
        if (keycode == 0)
            return failf("cannot register shortcut \"{}\": the keyboard has no such key", accelerator.text);
        // The same keycode and modifiers count as the same chord even when spelled differently, as
        // in "ctrl+a" and "Control+A", so only the stored text and handler change.
        for (auto& g : grabs) {
            if (g.keycode == keycode && g.accelerator.modifiers == accelerator.modifiers) {
                g.accelerator = accelerator;
                g.handler = handler;
                return {};
            }
        }

        // Another client's grab comes back as BadAccess. Checked requests hand the error to
        // us directly: Xlib's error handler is one per process, and GTK and WebKit swap it
        // for their own while they trap errors on other threads, so it may never see ours.
        xcb_connection_t* connection = XGetXCBConnection(display);
        const Window root = DefaultRootWindow(display);
        std::vector<xcb_void_cookie_t> cookies;
        for (const unsigned lock : lock_variants())
            cookies.push_back(xcb_grab_key_checked(connection, 0, static_cast<xcb_window_t>(root),
                                                   static_cast<std::uint16_t>(accelerator.modifiers | lock), keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool taken = false;
        std::optional<unsigned> other_error;
        // Every cookie is checked so all replies are consumed. BadAccess on any variant takes
        // precedence over other errors, only the first other code is kept, and xcb hands each
        // error over to be freed.
        for (const auto cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                if (error->error_code == BadAccess) taken = true;
                else if (!other_error) other_error = error->error_code;
                std::free(error);
            }
        }
        if (taken || other_error) {
            // Ungrabbing never touches another client's grab, only the variants we got.
            ungrab(keycode, accelerator.modifiers);
            // Makes the server apply the ungrabs before the failure is reported.
            XSync(display, False);
            if (taken) return failf("shortcut \"{}\" is already taken by another program", accelerator.text);
            return failf("cannot register shortcut \"{}\": X error {}", accelerator.text, *other_error);
        }
        // Only a grab that succeeded on all four variants is recorded.
        grabs.push_back(Grab{accelerator, keycode, handler, false});
        return {};
    }

    void ungrab(KeyCode keycode, unsigned modifiers) {
        const Window root = DefaultRootWindow(display);
        for (const unsigned lock : lock_variants()) XUngrabKey(display, keycode, modifiers | lock, root);
    }

    void release_all() {
        // With no display or no grabs there is nothing to release, so the round trip is skipped.
        if (display == nullptr || grabs.empty()) return;
        for (const auto& g : grabs) ungrab(g.keycode, g.accelerator.modifiers);
        grabs.clear();
        // The grabs are gone on the server before the unregister request is answered or the
        // connection closes.
        XSync(display, False);
    }

    void deliver(const XEvent& event) {
        if (event.type != KeyPress && event.type != KeyRelease) return;
        const XKeyEvent& key = event.xkey;
        // The first grab with this keycode whose conditions hold takes the event; at most one
        // handler runs for each event.
        for (auto& g : grabs) {
            if (g.keycode != key.keycode) continue;
            if (event.type == KeyPress) {
                // Lock bits are masked off first: Ctrl+Shift with NumLock on gives state 0x15, and
                // 0x15 & 0x4D is 0x05, which matches the chord.
                if (g.accelerator.modifiers != (key.state & kChordMask)) continue;
                if (g.down) return;  // a held key repeating
                g.down = true;
                call(g, ShortcutState::Pressed);
                return;
            }
            // By keycode alone: the key's own release may carry no modifier state.
            if (!g.down) continue;
            // Clearing the flag lets the next press of this chord fire again.
            g.down = false;
            call(g, ShortcutState::Released);
            return;
        }
    }

    // Handler exceptions derived from std::exception are logged, so one failing handler leaves the
    // listener and the other shortcuts running.
    static void call(const Grab& g, ShortcutState state) {
        try {
            g.handler(g.accelerator, ShortcutEvent{state});
        } catch (const std::exception& e) {
            log::error(kTarget, "shortcut handler for \"{}\" failed: {}", g.accelerator.text, e.what());
        }
    }
};

GlobalShortcut::GlobalShortcut(std::optional<std::string> display_name) : impl_(std::make_unique<Impl>()) {
    impl_->display_name = std::move(display_name);
    // Nonblocking, so the listener's drain read never stalls; close-on-exec keeps it out of child
    // processes.
    impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->wake_fd < 0) {
        log::error(kTarget, "global shortcuts unavailable: eventfd failed: {}", std::strerror(errno));
        return;
    }
    // The thread keeps a raw Impl pointer; the destructor joins it through stop() before impl_ is
    // destroyed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    impl_->listener_id = impl_->thread.get_id();
}

GlobalShortcut::~GlobalShortcut() {
    stop();
    // Closed only after the join, so the listener never polls or reads a closed descriptor.
    if (impl_->wake_fd >= 0) close(impl_->wake_fd);
}

Result<void> GlobalShortcut::register_shortcut(const Accelerator& accelerator, Handler handler) {
    return impl_->submit(RequestKind::Register, accelerator, std::move(handler));
}

Result<void> GlobalShortcut::unregister_all() { return impl_->submit(RequestKind::UnregisterAll, {}, {}); }

void GlobalShortcut::stop() {
    // Without an eventfd no thread was started, so there is nothing to wake or join.
    if (impl_->wake_fd < 0) return;
    // Set under the lock, so the listener sees the flag at its next drain; the wake ends a poll
    // that may be blocking.
    impl_->queue.lock()->stopping = true;
    impl_->wake();
    // Concurrent or repeated calls join once, and every caller returns only after the listener has
    // ended.
    std::call_once(impl_->joined, [this] {
        if (impl_->thread.joinable()) impl_->thread.join();
    });
}

}  // namespace vorlix::shell
