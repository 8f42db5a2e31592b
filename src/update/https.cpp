/*
 * Performs an HTTPS GET on one easy handle and follows redirects itself, so the first address and
 * every Location must pass is_https_url before they are fetched. Each hop runs in perform() on a
 * fresh multi handle. There a Watch, fed by the progress callback through the shared Transfer,
 * checks the stop request, the deadline, stalls and the speed floor between turns. Body bytes of
 * 2xx answers pass through on_body to the caller's sink under the size cap. After each hop, get()
 * turns the first recorded reason into the returned error: given up, sink failure, oversize, then
 * curl's own error.
 */
#include "update/https.hpp"

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

namespace vorlix::update::https {

namespace {

constexpr int kMaxRedirects = 5;

void ensure_curl() {
    static std::once_flag once;
    // Runs curl_global_init once for the process, whichever thread gets here first.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool success(long status) { return status >= 200 && status <= 299; }

// What the callbacks of one transfer share.
struct Transfer {
    CURL* easy = nullptr;
    const Sink* sink = nullptr;
    // The cap on body bytes, and how many the sink has taken so far. taken never exceeds limit, so
    // limit - taken cannot wrap.
    std::size_t limit = 0;
    std::size_t taken = 0;
    bool oversize = false;
    // Kept so that get() can return the sink's own error rather than curl's write-error code.
    std::optional<Error> sink_failure;
    curl_off_t moved = 0;  // bytes in either direction so far, on this hop
};

int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
    (void)down_total;
    (void)up_total;
    // Only the running total is kept; Watch compares it between turns to see whether anything
    // moved. Returning 0 lets the transfer go on.
    static_cast<Transfer*>(user)->moved = down_now + up_now;
    return 0;
}

// The watch over one hop, run between the turns of the transfer loop. curl's own low-speed
// check averages over several seconds and its timeouts say only "timed out"; this gives up
// after exactly the configured times and says which limit it was.
class Watch {
public:
    explicit Watch(const ClientOptions& options) : options_(options) {}

    // Why the transfer must end now, if it must.
    std::optional<std::string> verdict(curl_off_t moved) {
        const auto now = std::chrono::steady_clock::now();
        // The checks run in this order, so a stop request wins over every time limit in the
        // message.
        if (options_.stop.stop_requested()) return std::string("the program is quitting");
        // The deadline is an absolute time point, so it keeps counting across redirects. The stall
        // and speed checks start over with each hop's new Watch.
        if (options_.deadline && now >= *options_.deadline)
            return fmt::format("{} did not finish within {}", options_.deadline_of.empty() ? "the request" : options_.deadline_of,
                               duration_text(options_.deadline_length));
        // Any change in the count, or the first call, restarts the stall clock. The -1 start value
        // never equals a real count.
        if (moved != last_moved_ || !moved_at_) {
            last_moved_ = moved;
            moved_at_ = now;
        } else if (now - *moved_at_ >= options_.stall_timeout) {
            return fmt::format("nothing arrived for {} ms", options_.stall_timeout.count());
        }
        if (options_.min_speed > 0) {
            if (samples_.empty() || now - samples_.back().first >= std::chrono::milliseconds(100))
                samples_.emplace_back(now, moved);
            const auto window_start = now - options_.min_speed_window;
            while (samples_.size() > 1 && samples_[1].first <= window_start) samples_.pop_front();
            const auto& [oldest_at, oldest_moved] = samples_.front();
            const auto least = static_cast<double>(options_.min_speed) *
                               std::chrono::duration<double>(options_.min_speed_window).count();
            // Judged only once a full window has been seen. With min_speed 1024 and a 30 s window,
            // fewer than 30720 bytes since the front sample gives up.
            if (oldest_at <= window_start && static_cast<double>(moved - oldest_moved) < least)
                return fmt::format("the transfer was slower than {} for {}", speed_text(options_.min_speed),
                                   duration_text(options_.min_speed_window));
        }
        return std::nullopt;
    }

private:
    static std::string speed_text(std::size_t bytes_per_second) {
        // 2048 gives "2 KiB/s"; 1500 gives "1500 bytes/s".
        if (bytes_per_second % 1024 == 0) return fmt::format("{} KiB/s", bytes_per_second / 1024);
        return fmt::format("{} bytes/s", bytes_per_second);
    }

    const ClientOptions& options_;
    curl_off_t last_moved_ = -1;
    std::optional<std::chrono::steady_clock::time_point> moved_at_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, curl_off_t>> samples_;
};

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// One hop through a multi handle of its own, so that the loop can look at the clock and at
// the stop request between turns, and a stop request wakes its wait at once.
CURLcode perform(const ClientOptions& options, CURL* easy, Transfer& transfer, std::optional<std::string>& given_up) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    // Wakes a waiting curl_multi_poll when a stop is requested. Declared after the multi handle,
    // the callback is removed before that handle is cleaned up.
    const std::stop_callback wake(options.stop, [m = multi.get()] { curl_multi_wakeup(m); });
    Watch watch(options);
    CURLcode code = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        // Nothing is left running, so the transfer's own result is in its DONE message.
        if (running == 0) {
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
                if (message->msg == CURLMSG_DONE) code = message->data.result;
            break;
        }
        // A verdict ends the hop with code still CURLE_OK; get() looks at given_up before the
        // code.
        if ((given_up = watch.verdict(transfer.moved))) break;
        // Waits up to 100 ms for socket activity or a wakeup, which bounds how late a limit is
        // noticed.
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    // Detached so that the same easy handle can be added to the next hop's multi handle.
    curl_multi_remove_handle(multi.get(), easy);
    return code;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long status = 0;
    // The status is read for every chunk because the handle is reused across hops.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!success(status)) return n;  // a redirect's or an error page's body is dropped
    // With limit 100 and 90 already taken, a chunk of 20 fails the transfer before any of it
    // reaches the sink.
    if (n > t->limit - t->taken) {
        t->oversize = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->taken += n;
    if (auto written = (*t->sink)(std::string_view(data, n)); !written) {
        t->sink_failure = std::move(written).error();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

Error too_large(const std::string& url, std::size_t limit) {
    return Error::format("The answer from {} is larger than {}", url, size_text(limit));
}

}  // namespace

std::string duration_text(std::chrono::milliseconds time) {
    // 30000 gives "30 s"; 1500 gives "1500 ms".
    if (time.count() % 1000 == 0) return fmt::format("{} s", time.count() / 1000);
    return fmt::format("{} ms", time.count());
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // Zero is excluded, so it prints "0 bytes" rather than "0 MiB".
    if (bytes % kMiB == 0 && bytes > 0) return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} bytes", bytes);
}

bool is_https_url(std::string_view url) {
    ensure_curl();
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) return false;
    // Without CURLU_NON_SUPPORT_SCHEME an unknown scheme fails to parse, which is a refusal too.
    if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    // The && chain short-circuits, so a part that could not be read is never looked at.
    const bool ok = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                    std::string_view(scheme) == "https" && host[0] != '\0';
    curl_free(scheme);
    curl_free(host);
    return ok;
}

Result<long> get(const ClientOptions& options, const Request& request, const Sink& sink) {
    ensure_curl();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail("Could not start an HTTPS request");
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, fmt::format("Accept: {}", request.accept).c_str()));
    CURL* c = easy.get();
    // curl fills this with a detailed message on failure; it must live as long as the handle uses
    // it.
    char problem[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.easy = c;
    transfer.sink = &sink;
    transfer.limit = request.limit;

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, problem);
    // Stops curl from using signals, since requests run on worker threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // Lets curl refuse early when the announced size is too large; on_body still counts what
    // actually arrives.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limit));
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // Redirects are followed here, not by curl, so that each target is checked first.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);

    std::string url = request.url;
    // hop counts the redirects followed. If the answer at hop 5 is still a redirect, the request
    // fails, so at most five are followed.
    for (int hop = 0;; ++hop) {
        if (!is_https_url(url)) return failf("Refusing {}: only https addresses are used", url);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // Cleared on each hop so that an older message is never reported for this hop.
        problem[0] = '\0';
        transfer.moved = 0;
        std::optional<std::string> given_up;
        const CURLcode code = perform(options, c, transfer, given_up);
        // The checks run in this order so the most specific reason wins. A sink failure or an
        // oversize body also shows up as a curl write error.
        if (given_up) return failf("Could not fetch {}: {}", url, *given_up);
        if (transfer.sink_failure) return std::unexpected(std::move(*transfer.sink_failure));
        if (transfer.oversize || code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large(url, request.limit));
        if (code != CURLE_OK) {
            return failf("Could not fetch {}: {}", url, problem[0] != '\0' ? problem : curl_easy_strerror(code));
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* next = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
        // Any non-3xx status, or a 3xx without a Location, ends the request with that status. A
        // 404 is a result here, not an error.
        if (status < 300 || status > 399 || next == nullptr) return status;
        if (hop == kMaxRedirects) return failf("Too many redirects from {}", request.url);
        // Copied at once, since the string belongs to the handle and changes with the next
        // request.
        std::string target = next;
        if (!is_https_url(target)) return failf("Refusing the redirect from {} to {}: only https addresses are used", url, target);
        url = std::move(target);
    }
}

}  // namespace vorlix::update::https
