// Process entry. Until the window shell lands, the program runs headless: it starts up,
// keeps its state and waits for SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>

#include "lib.hpp"
#include "logging.hpp"

int main() {
    vorlix::prepare_environment();

    // Block the stop signals before any thread starts so every thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    vorlix::AppStateSlot slot;
    auto started = vorlix::setup(slot, vorlix::resolve_data_dir());
    if (!started) {
        // Drain the file queue so the log keeps the lines that explain the exit.
        if (auto* logger = vorlix::log::current()) logger->flush();
        std::fprintf(stderr, "vorlix: start-up failed: %s\n", started.error().message().c_str());
        return 1;
    }

    int signal = 0;
    sigwait(&stop_signals, &signal);
    return 0;
}
