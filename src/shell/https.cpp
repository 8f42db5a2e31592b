/*
 * Fetches one resource over HTTPS with libcurl, streams the body of a 2xx answer into the caller's
 * sink, and returns the final status code. get() builds one easy handle and a Transfer record that
 * the progress and write callbacks share. It then follows redirects in its own loop, checking each
 * target with is_https_url before fetching it, for at most kMaxRedirects hops. After each hop it
 * reports errors in a fixed order: a stall first, then a sink failure, then the size limit, then
 * curl's own error text. curl's global state is set up once before any handle or URL is created.
 */
#include "shell/https.hpp"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace vorlix::shell::https {

namespace {

// After the first request, five redirects are followed; a sixth redirect answer fails the fetch.
constexpr int kMaxRedirects = 5;

void ensure_curl() {
    static std::once_flag once;
    // curl_global_init is not thread-safe, so call_once makes concurrent first callers run it
    // exactly once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr release curl objects on every early return in get and
// is_https_url.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Only 2xx counts, so the sink never sees the body of a 1xx, 3xx, 4xx or 5xx answer.
bool success(long status) { return status >= 200 && status <= 299; }

// What the callbacks of one transfer share.
struct Transfer {
    CURL* easy = nullptr;
    const Sink* sink = nullptr;
    std::size_t limit = 0;
    std::size_t taken = 0;
    bool oversize = false;
    std::optional<Error> sink_failure;
    // Stall watch: when the byte count last moved.
    std::chrono::milliseconds stall_limit{0};
    // Starts at -1 so the first callback of a hop, even at 0 bytes, counts as movement and starts
    // the clock; get resets it before each hop.
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point moved_at;
    bool stalled = false;
};

// curl's own low-speed check averages over several seconds; this gives up after exactly the
// configured time without a byte in either direction.
int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total, curl_off_t up_now) {
    (void)down_total;
    (void)up_total;
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    // Within one transfer the byte totals only grow, so any change means progress.
    if (down_now + up_now != t->moved) {
        t->moved = down_now + up_now;
        t->moved_at = now;
        return 0;
    }
    // With a stall_limit of 10000 ms, the transfer survives 9999 ms of silence and is aborted at
    // 10000 ms. A nonzero return makes curl abort the transfer, and get checks stalled first so
    // that the message names the stall.
    if (now - t->moved_at < t->stall_limit) return 0;
    t->stalled = true;
    return 1;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long status = 0;
    // The status is read for each chunk because the same handle serves every hop.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!success(status)) return n;  // a redirect's or an error page's body is dropped
    // Comparing against limit - taken avoids overflow in taken + n, and it holds because taken
    // never exceeds limit. With limit 100, taken 90 and n 20: 20 > 10, so the answer is oversize.
    if (n > t->limit - t->taken) {
        t->oversize = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->taken += n;
    // The sink's own error is kept and returned unchanged from get.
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

// For example, 2097152 becomes "2 MiB", 1500000 becomes "1500000 bytes", and 0 becomes "0 bytes".
std::string size_text(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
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
    // Short-circuiting means host is only read after a successful get. An empty host is refused.
    const bool ok = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                    curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                    std::string_view(scheme) == "https" && host[0] != '\0';
    // If a get fails, the pointer stays null, and curl_free, like free, ignores a null pointer.
    curl_free(scheme);
    curl_free(host);
    return ok;
}

Result<long> get(const ClientOptions& options, const Request& request, const Sink& sink) {
    ensure_curl();
    // The handle, headers, error buffer and Transfer live for the whole call and are reused on
    // every hop.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail("Could not start an HTTPS request");
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, fmt::format("Accept: {}", request.accept).c_str()));
    CURL* c = easy.get();
    // curl writes readable error text here. The loop clears it before each hop, so text from an
    // earlier hop is never reported.
    char problem[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.easy = c;
    transfer.sink = &sink;
    transfer.limit = request.limit;

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, problem);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The handle itself is limited to https, alongside the is_https_url check on each URL.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    transfer.stall_limit = options.stall_timeout;
    // Progress must be switched on, or curl never calls on_progress and the stall watch does
    // nothing.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // When the announced length already exceeds the limit, curl fails early with
    // CURLE_FILESIZE_EXCEEDED, which gets the same message as an oversize body.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limit));
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // Redirects are followed here, not by curl, so that each target is checked first.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);

    std::string url = request.url;
    for (int hop = 0;; ++hop) {
        if (!is_https_url(url)) return failf("Refusing {}: only https addresses are used", url);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        problem[0] = '\0';
        // Resetting this lets the new hop's first callback restart the stall clock.
        transfer.moved = -1;
        const CURLcode code = curl_easy_perform(c);
        if (transfer.stalled)
            return failf("Could not fetch {}: nothing arrived for {} ms", url, options.stall_timeout.count());
        if (transfer.sink_failure) return std::unexpected(std::move(*transfer.sink_failure));
        if (transfer.oversize || code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large(url, request.limit));
        if (code != CURLE_OK) {
            return failf("Could not fetch {}: {}", url, problem[0] != '\0' ? problem : curl_easy_strerror(code));
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* next = nullptr;
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
        // Any status outside 300..399, or a 3xx without a target, is returned as it is, including
        // 4xx and 5xx.
        if (status < 300 || status > 399 || next == nullptr) return status;
        if (hop == kMaxRedirects) return failf("Too many redirects from {}", request.url);
        // The string is copied because next points into curl-owned memory that the next perform
        // replaces.
        std::string target = next;
        if (!is_https_url(target)) return failf("Refusing the redirect from {} to {}: only https addresses are used", url, target);
        url = std::move(target);
    }
}

}  // namespace vorlix::shell::https
