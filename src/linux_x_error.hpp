#pragma once
// X protocol errors are logged instead of ending the process (Xlib's default).

#include <X11/Xlib.h>

namespace vorlix {

int handle_x_error(Display* display, XErrorEvent* event);

// Installs handle_x_error once per process.
void install_x_error_handler();

}  // namespace vorlix
