#pragma once
// The one error type of the program: a message with a chain of causes, and a kind for the
// few failures that a caller answers in a way of its own.
// Fallible calls return Result<T>; nothing throws across a thread or C boundary.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vorlix {

// What failed, where a caller must tell it apart from other failures; its text is for people
// and may change. Most errors are of no particular kind.
enum class ErrorKind {
    Unspecified,
    WindowNotRealised,  // the window has no window of the window system yet
};

class Error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Unspecified) : kind_(kind) {
        frames_.push_back(std::move(message));
    }

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Wraps this error as the cause of a new outer message; the kind stays the cause's.
    Error context(std::string outer) && {
        frames_.insert(frames_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // The outermost message alone, as commands report it.
    const std::string& message() const { return frames_.front(); }
    // Outermost first; the first entry is message().
    const std::vector<std::string>& frames() const { return frames_; }
    // The whole chain joined by ": ", as log lines carry it.
    std::string chain() const;
    ErrorKind kind() const { return kind_; }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> frames_;
    ErrorKind kind_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Unspecified) {
    return std::unexpected(Error(std::move(message), kind));
}

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds an outer message to a failed result and passes a success through.
template <typename T>
Result<T> with_context(Result<T>&& r, std::string outer) {
    if (r) return std::move(r);
    return std::unexpected(std::move(r).error().context(std::move(outer)));
}

}  // namespace vorlix

#define VX_CAT_INNER(a, b) a##b
#define VX_CAT(a, b) VX_CAT_INNER(a, b)

// Early return of the failure of a Result expression; on success binds its value.
//   VX_TRY(auto conn, pool.acquire());
#define VX_TRY(decl, expr)                                                                  \
    auto VX_CAT(vx_try_, __LINE__) = (expr);                                                \
    if (!VX_CAT(vx_try_, __LINE__)) return std::unexpected(std::move(VX_CAT(vx_try_, __LINE__)).error()); \
    decl = std::move(*VX_CAT(vx_try_, __LINE__))

// Early return for a Result<void> expression.
#define VX_CHECK(expr)                                                                      \
    do {                                                                                    \
        auto vx_check_r = (expr);                                                           \
        if (!vx_check_r) return std::unexpected(std::move(vx_check_r).error());             \
    } while (0)

template <>
struct fmt::formatter<vorlix::Error> : fmt::formatter<std::string_view> {
    auto format(const vorlix::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.chain(), ctx);
    }
};
