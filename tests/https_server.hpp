#pragma once
// A real HTTPS server on 127.0.0.1 for the updater's tests, with a certificate authority and
// minisign keys made at run time by the real openssl and minisign tools.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorlix::testing {

// Runs a shell command line; its output (standard error included) when it succeeds, and a
// test failure naming the command otherwise.
inline std::string run_tool(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run: " << command;
        return output;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return output;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

inline std::string unbase64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        ADD_FAILURE() << "not base64: " << text;
    out.resize(length);
    return out;
}

// A certificate authority of its own in `dir`; it signs certificates for 127.0.0.1.
class TestCa {
public:
    struct ServerCert {
        std::filesystem::path cert;
        std::filesystem::path key;
    };

    TestCa(std::filesystem::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
        run_tool(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                             "-subj '/CN=Vorlix test CA {0}' -keyout '{1}/{0}-ca.key' -out '{1}/{0}-ca.pem'",
                             name_, dir_.string()));
    }

    std::filesystem::path cert_file() const { return dir_ / (name_ + "-ca.pem"); }

    // A server certificate whose subject alternative name is `san` ("IP:127.0.0.1" for the
    // address the tests use).
    ServerCert server_cert(const std::string& label, const std::string& san = "IP:127.0.0.1") const {
        const auto base = dir_ / (name_ + "-" + label);
        write_file(base.string() + ".ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
        run_tool(fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN={0}' "
                             "-keyout '{1}.key' -out '{1}.csr'",
                             label, base.string()));
        run_tool(fmt::format("openssl x509 -req -days 2 -in '{0}.csr' -CA '{1}' -CAkey '{2}' -CAcreateserial "
                             "-extfile '{0}.ext' -out '{0}.pem'",
                             base.string(), cert_file().string(), (dir_ / (name_ + "-ca.key")).string()));
        return {base.string() + ".pem", base.string() + ".key"};
    }

private:
    std::filesystem::path dir_;
    std::string name_;
};

// A minisign key pair made by the real tool, without a password.
class TestSigner {
public:
    TestSigner(std::filesystem::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
        run_tool(fmt::format("minisign -G -f -W -p '{}' -s '{}'", pub().string(), sec().string()));
    }

    // As the configuration carries it: the whole key file, base64-encoded.
    std::string pubkey() const { return base64(read_file(pub())); }

    // The base64 of the .minisig file of `file`, as a manifest carries it.
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted_comment = "vorlix test release") const {
        const auto sig = file.string() + ".minisig";
        run_tool(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}'", legacy ? "-l" : "", sec().string(),
                             file.string(), sig, trusted_comment));
        return base64(read_file(sig));
    }

private:
    std::filesystem::path pub() const { return dir_ / (name_ + ".pub"); }
    std::filesystem::path sec() const { return dir_ / (name_ + ".key"); }

    std::filesystem::path dir_;
    std::string name_;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sends the head and half the body, then nothing more until the client hangs up.
    bool stall = false;
    // Sends the whole answer, head included, one byte per this interval (a server that never
    // trips a stall limit), until it is sent, the client hangs up or the server ends.
    std::chrono::milliseconds trickle{0};
};

struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
};

// Serves fixed answers by path over TLS, one connection at a time; unknown paths get 404.
class HttpsServer {
public:
    explicit HttpsServer(const TestCa::ServerCert& cert) {
        std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-answer must not end the tests
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx_, cert.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM) != 1)
            ADD_FAILURE() << "server certificate not loaded";
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        port_ = ntohs(addr.sin_port);
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }

    ~HttpsServer() {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
        ::close(stop_fd_);
        ::close(listen_fd_);
        SSL_CTX_free(ctx_);
    }

    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    void route(const std::string& path, HttpResponse response) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(response);
    }

    std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }
    std::uint16_t port() const { return port_; }

    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            timeval limit{5, 0};  // a client that never speaks cannot hold the server
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            answer(client);
            ::close(client);
        }
    }

    void answer(int client) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            if (head.find("\r\n\r\n") != std::string::npos) {
                const HttpRequest request = parse(head);
                HttpResponse response{404, {}, "not found"};
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                    if (const auto it = routes_.find(request.path); it != routes_.end()) response = it->second;
                }
                std::string out = fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\nConnection: close\r\n",
                                              response.status, response.body.size());
                for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
                out += "\r\n" + response.body;
                if (response.stall) out.resize(out.size() - response.body.size() / 2);
                if (response.trickle.count() > 0) {
                    trickle(ssl, client, out, response.trickle);
                    out.clear();
                }
                for (std::size_t sent = 0; sent < out.size();) {
                    const int n = SSL_write(ssl, out.data() + sent, static_cast<int>(std::min<std::size_t>(out.size() - sent, 1 << 16)));
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
                if (response.stall) {
                    pollfd hangup{client, POLLIN, 0};
                    ::poll(&hangup, 1, 10000);
                }
                SSL_shutdown(ssl);
            }
        }
        ERR_clear_error();
        SSL_free(ssl);
    }

    void trickle(SSL* ssl, int client, const std::string& out, std::chrono::milliseconds interval) {
        for (char byte : out) {
            if (SSL_write(ssl, &byte, 1) <= 0) return;
            pollfd fds[2] = {{client, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            // The client's data (a close) or hang-up, or the server's end, ends the answer.
            if (::poll(fds, 2, static_cast<int>(interval.count())) != 0) return;
        }
    }

    static HttpRequest parse(const std::string& head) {
        HttpRequest request;
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        std::istringstream first(line);
        first >> request.method >> request.path;
        while (std::getline(lines, line) && line != "\r") {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            const auto value = line.find_first_not_of(' ', colon + 1);
            request.headers[name] = value == std::string::npos ? "" : line.substr(value);
        }
        return request;
    }

    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, HttpResponse> routes_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

// A port that takes connections but never answers: the kernel completes them, nobody accepts.
class SilentPort {
public:
    SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// An address on which nothing listens: a port bound for a moment and given back.
inline std::string unreachable_url(std::string_view path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return fmt::format("https://127.0.0.1:{}{}", ntohs(addr.sin_port), path);
}

}  // namespace vorlix::testing
