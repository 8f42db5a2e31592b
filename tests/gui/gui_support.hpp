#pragma once
// One shell per test process (WebKit takes its URL scheme once), with helpers that pump
// the main loop while a page works.

#include <chrono>
#include <string>

#include "dispatcher.hpp"
#include "shell/gtk/gtk_app.hpp"

namespace vorlix::testing {

shell::GtkApp& app();
Dispatcher& dispatcher();

// Runs an async function body in a page and waits for its JSON result.
Result<std::string> eval(const std::string& label, const std::string& body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Waits until the window's page has finished loading.
bool wait_loaded(const std::string& label, std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace vorlix::testing
