#include "linux_x_error.hpp"

#include <atomic>

#include "logging.hpp"

namespace vorlix {

int handle_x_error(Display*, XErrorEvent* event) {
    if (event == nullptr) return 0;
    log::warn("vorlix_lib::linux_x_error", "x11 error suppressed: serial={} error_code={} request_code={} minor_code={}",
              event->serial, static_cast<unsigned>(event->error_code), static_cast<unsigned>(event->request_code),
              static_cast<unsigned>(event->minor_code));
    return 0;
}

void install_x_error_handler() {
    static std::atomic<bool> installed{false};
    if (!installed.exchange(true)) XSetErrorHandler(handle_x_error);
}

}  // namespace vorlix
