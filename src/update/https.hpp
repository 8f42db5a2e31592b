#pragma once
// HTTPS GET through libcurl, with the safety the updater needs: certificates always
// verified, only https addresses (redirects included), time limits on connecting, on stalls
// and on the whole request, a floor on the transfer speed, a cap on the size of what is
// read, and a stop request that ends the transfer at once.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vorlix::update::https {

struct ClientOptions {
    // Trust the certificates in this PEM file instead of the system's store.
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
    // A transfer that moves no byte for this long is given up.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
    // The request, redirects included, is given up when it has not ended by then; `deadline_of`
    // names what the deadline bounds ("the update check") in the message.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::milliseconds deadline_length{0};
    std::string deadline_of;
    // A transfer that moves fewer than `min_speed` bytes per second over `min_speed_window` is
    // given up; 0 turns the floor off.
    std::size_t min_speed = 0;
    std::chrono::milliseconds min_speed_window{std::chrono::seconds(30)};
    std::string user_agent;
    // Ends the transfer within moments; the request then fails with "the program is quitting".
    std::stop_token stop;
};

struct Request {
    std::string url;
    std::string accept;  // the Accept header
    std::size_t limit = 0;  // most bytes of body taken; more fails the request
};

// Body bytes of a successful (2xx) answer, in order; a failure ends the transfer with it.
using Sink = std::function<Result<void>(std::string_view chunk)>;

// Follows up to five redirects, each to https only. Gives the final status; the body goes to
// `sink` only when that status is within 200–299. Transport failures, refused addresses and
// an oversized body are errors.
Result<long> get(const ClientOptions& options, const Request& request, const Sink& sink);

// "1 MiB", "256 MiB", or a byte count where the limit is not whole mebibytes.
std::string size_text(std::size_t bytes);
// "30 s", or milliseconds where the time is not whole seconds.
std::string duration_text(std::chrono::milliseconds time);

// Whether `url` is an absolute https address with a host.
bool is_https_url(std::string_view url);

}  // namespace vorlix::update::https
