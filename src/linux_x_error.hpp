#pragma once
// X protocol errors are logged instead of ending the process (Xlib's default). The loss of
// the X connection does end it, after an ERROR line that says so.

#include <X11/Xlib.h>

namespace vorlix {

int handle_x_error(Display* display, XErrorEvent* event);

// The connection to the X server is gone (the server ended or the session closed): logs
// "the X display {} went away; ending" with the display's name, flushes the log file and
// ends the process with status 1. Nothing can be shown or cleaned up through X any more, and
// Xlib does not let the program go on.
[[noreturn]] int handle_x_io_error(Display* display);

// Installs handle_x_error and handle_x_io_error once per process; after the toolkit has
// opened its display, which installs handlers of its own.
void install_x_error_handler();

}  // namespace vorlix
