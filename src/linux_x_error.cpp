/*
 * Makes X trouble visible instead of fatal: install_x_error_handler puts in, at most once, a
 * protocol-error handler that logs a WARN line and returns, and an I/O-error handler that logs,
 * flushes the log and ends the process.
 */
#include "linux_x_error.hpp"

#include <atomic>
#include <cstdlib>

#include "logging.hpp"

namespace vorlix {

int handle_x_error(Display*, XErrorEvent* event) {
    // Returning from the handler, rather than exiting, is what lets the process go on after the
    // error.
    if (event == nullptr) return 0;
    log::warn("vorlix_lib::linux_x_error", "x11 error suppressed: serial={} error_code={} request_code={} minor_code={}",
              event->serial, static_cast<unsigned>(event->error_code), static_cast<unsigned>(event->request_code),
              static_cast<unsigned>(event->minor_code));
    return 0;
}

int handle_x_io_error(Display* display) {
    // DisplayString gives the display's name; a null display or name logs an empty one.
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    log::error("vorlix_lib::linux_x_error", "the X display {} went away; ending", name != nullptr ? name : "");
    if (auto* logger = log::current()) logger->flush();
    // Not exit(): other threads still run, and the atexit work would meet them.
    std::_Exit(1);
}

void install_x_error_handler() {
    // The atomic exchange lets only the first caller install the handlers, even when threads call
    // at the same time.
    static std::atomic<bool> installed{false};
    if (!installed.exchange(true)) {
        XSetErrorHandler(handle_x_error);
        XSetIOErrorHandler(handle_x_io_error);
    }
}

}  // namespace vorlix
