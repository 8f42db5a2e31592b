#pragma once
// A direct writer of compact JSON into a std::string. Records are written member by
// member in a fixed order with no intermediate document, so the text the pages receive
// is exactly what the writer of each record says (a document would cost an allocation
// per member, and nlohmann::json sorts the keys).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorlix::json {

// A JSON string: quotation mark, backslash and control characters escaped, every
// other character (UTF-8 included) as it is; ill-formed UTF-8 is written as U+FFFD, so the
// text is always one a page can receive.
void write_string(std::string& out, std::string_view text);
void write_int(std::string& out, std::int64_t value);
void write_uint(std::string& out, std::uint64_t value);
// Shortest text that reads back to the same value; a whole number keeps one decimal
// place ("1.0"), a value that is not finite is null.
void write_double(std::string& out, double value);
void write_bool(std::string& out, bool value);
void write_null(std::string& out);

// The overload set the object and array writers dispatch on.
inline void write_value(std::string& out, std::string_view v) { write_string(out, v); }
inline void write_value(std::string& out, double v) { write_double(out, v); }
template <std::same_as<bool> T>
void write_value(std::string& out, T v) {
    write_bool(out, v);
}
template <std::integral T>
    requires(!std::same_as<T, bool>)
void write_value(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>)
        write_int(out, static_cast<std::int64_t>(v));
    else
        write_uint(out, static_cast<std::uint64_t>(v));
}
// An absent optional is written as null, never left out.
template <typename T>
void write_value(std::string& out, const std::optional<T>& v) {
    if (v)
        write_value(out, *v);
    else
        write_null(out);
}

// Writes "{", then members separated by ",", and "}" on close().
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    template <typename T>
    ObjectWriter& field(std::string_view key, const T& value) {
        key_(key);
        write_value(out_, value);
        return *this;
    }

    // A member whose value the callable writes into the buffer itself (a nested record).
    template <typename F>
    ObjectWriter& field_with(std::string_view key, F&& write) {
        key_(key);
        std::forward<F>(write)(out_);
        return *this;
    }

    void close() { out_.push_back('}'); }

private:
    void key_(std::string_view key);

    std::string& out_;
    bool first_ = true;
};

// "[" followed by the items separated by ",", then "]"; "[]" when empty.
// write_item(out, item) writes one item.
template <typename Range, typename F>
void write_array(std::string& out, const Range& items, F&& write_item) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        write_item(out, item);
    }
    out.push_back(']');
}

}  // namespace vorlix::json
