#pragma once
// X protocol errors are logged instead of ending the process (Xlib's default).

#include <X11/Xlib.h>

#include <vector>

namespace vorlix {

int handle_x_error(Display* display, XErrorEvent* event);

// Installs handle_x_error once per process.
void install_x_error_handler();

struct XErrorRecord {
    unsigned long serial = 0;
    unsigned error_code = 0;
    unsigned request_code = 0;
    unsigned minor_code = 0;
};

// Collects the errors that handle_x_error receives for one Display, for the code that owns
// that connection and needs to know whether its requests went through (errors arrive
// asynchronously, through the one process-wide handler). They are still logged as usual.
// Safe against the handler running on any thread; only counts while handle_x_error is the
// installed handler. One watch per Display at a time.
class XErrorWatch {
public:
    explicit XErrorWatch(Display* display);
    ~XErrorWatch();
    XErrorWatch(const XErrorWatch&) = delete;
    XErrorWatch& operator=(const XErrorWatch&) = delete;

    // The errors seen since the last call, oldest first; the watch starts empty again.
    std::vector<XErrorRecord> take();

private:
    Display* display_;
};

}  // namespace vorlix
