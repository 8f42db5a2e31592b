#include "linux_x_error.hpp"

#include <atomic>
#include <utility>

#include "logging.hpp"
#include "runtime/mutex.hpp"

namespace vorlix {

namespace {

struct Watched {
    Display* display;
    std::vector<XErrorRecord> errors;
};

// Few entries (one per watching connection), so a plain list does.
runtime::Mutex<std::vector<Watched>>& watched() {
    static runtime::Mutex<std::vector<Watched>> list;
    return list;
}

}  // namespace

int handle_x_error(Display* display, XErrorEvent* event) {
    if (event == nullptr) return 0;
    log::warn("vorlix_lib::linux_x_error", "x11 error suppressed: serial={} error_code={} request_code={} minor_code={}",
              event->serial, static_cast<unsigned>(event->error_code), static_cast<unsigned>(event->request_code),
              static_cast<unsigned>(event->minor_code));
    {
        auto list = watched().lock();
        for (auto& w : *list) {
            if (w.display == display)
                w.errors.push_back(XErrorRecord{event->serial, event->error_code, event->request_code,
                                                event->minor_code});
        }
    }
    return 0;
}

void install_x_error_handler() {
    static std::atomic<bool> installed{false};
    if (!installed.exchange(true)) XSetErrorHandler(handle_x_error);
}

XErrorWatch::XErrorWatch(Display* display) : display_(display) {
    watched().lock()->push_back(Watched{display, {}});
}

XErrorWatch::~XErrorWatch() {
    auto list = watched().lock();
    for (auto it = list->begin(); it != list->end(); ++it) {
        if (it->display == display_) {
            list->erase(it);
            break;
        }
    }
}

std::vector<XErrorRecord> XErrorWatch::take() {
    auto list = watched().lock();
    for (auto& w : *list) {
        if (w.display == display_) return std::exchange(w.errors, {});
    }
    return {};
}

}  // namespace vorlix
