/*
 * Turns parsed JSON values into the command records and argument types, failing with a message
 * that names what was found and what was expected. Each record has a constant table of field specs
 * giving the key, how absence is treated and a reader. read_record walks that table over either an
 * object or an array. Each reader goes back through decode_value for its member's own type, so a
 * reminder's glow_style is read by the same code one level down.
 */
#include "input_records.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "json_write.hpp"

namespace vorlix {

// vorlix::json is the writer's namespace, so the document type gets its own name here.
using Json = nlohmann::json;

std::string default_name_position() { return "off"; }
std::string default_completion_effect() { return "none"; }

namespace {

// What was found, for an invalid-type or invalid-value message.
std::string describe(const Json& v) {
    // Numbers are shown as the input gave them, e.g. 7 as integer `7` and 3.0 as floating point
    // `3.0` through write_double. A string is shown quoted and escaped by write_string, so a name
    // with a newline stays on one line of the message. Containers are only named, never printed.
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // write_double would print null for these, so fmt formats them directly.
            if (!std::isfinite(d)) return fmt::format("floating point `{}`", d);
            std::string out = "floating point `";
            json::write_double(out, d);
            out += '`';
            return out;
        }
        case Json::value_t::string: {
            std::string out = "string ";
            json::write_string(out, v.get_ref<const std::string&>());
            return out;
        }
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "discarded value";
}

// Gives e.g. invalid type: boolean `true`, expected a string; read_record also uses it for a
// record given as neither object nor array.
std::unexpected<Error> invalid_type(const Json& found, std::string_view expected) {
    return failf("invalid type: {}, expected {}", describe(found), expected);
}

// ---- record reading -------------------------------------------------------------

// How a field behaves when the input leaves it out.
enum class Presence {
    required,   // missing field (object) / invalid length (array)
    defaulted,  // takes the record's default in both forms
    optional,   // none in the object form; a required element (null = none) in the array form
};

template <typename R>
struct FieldSpec {
    std::string_view key;
    Presence presence;
    // Decodes one JSON value into its member of R; the member is assigned only after decoding
    // succeeds, and a failure stops the whole read.
    Result<void> (*read)(R&, const Json&);
};

template <typename R, std::size_t N>
struct RecordSpec {
    std::string_view expected;        // "struct NewReminder"
    std::string_view expected_array;  // "struct NewReminder with 4 elements"
    std::array<FieldSpec<R>, N> fields;
};

template <typename>
struct member_traits;
template <typename R, typename T>
struct member_traits<T R::*> {
    using record = R;
    using type = T;
};

template <auto Member>
Result<void> read_member(typename member_traits<decltype(Member)>::record& r, const Json& v) {
    using T = typename member_traits<decltype(Member)>::type;
    // Decodes with the member's own type, so an optional member accepts null and a NewGlowStyle
    // member recurses into read_record.
    VX_TRY(auto value, decode_value<T>(v));
    r.*Member = std::move(value);
    return {};
}

// Defaults come from the record's member initialisers: a field left out is simply
// not assigned.
template <typename R, std::size_t N>
Result<R> read_record(const Json& v, const RecordSpec<R, N>& spec) {
    // Value-initialised, so members left unread keep their initialisers: a missing optional is
    // none, a missing pulse is false, a missing fade_in_ms is default_fade_ms().
    R record{};
    if (v.is_object()) {
        // The object keeps its members in ascending byte order of the keys, a
        // repeated key reduced to its last occurrence by the parser.
        std::array<bool, N> seen{};
        // Each member is matched by a linear search over the N keys, and a key that matches none
        // is skipped without error. Reading stops at the first member that fails, so an ill-typed
        // member is reported before any missing field.
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (std::size_t i = 0; i < N; ++i) {
                if (spec.fields[i].key != it.key()) continue;
                VX_CHECK(spec.fields[i].read(record, it.value()));
                seen[i] = true;
                break;
            }
        }
        // Only required fields can be missing here; optional and defaulted ones keep the value
        // from R's initialisers.
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && spec.fields[i].presence == Presence::required)
                return failf("missing field `{}`", spec.fields[i].key);
        }
        return record;
    }
    if (v.is_array()) {
        const std::size_t size = v.size();
        for (std::size_t i = 0; i < N; ++i) {
            // Elements are matched by position to the spec's field order. For NewGlowStyle,
            // [edges, size, color, opacity] has size 4: field 4, pulse, is defaulted and skipped,
            // then field 5, pulse_period_ms, is optional and fails with invalid length 5. So that
            // form needs at least six elements and accepts up to eleven.
            if (i < size) {
                VX_CHECK(spec.fields[i].read(record, v[i]));
            } else if (spec.fields[i].presence != Presence::defaulted) {
                return failf("invalid length {}, expected {}", i, spec.expected_array);
            }
        }
        // Checked after the fields are read, so a bad element among the first N is reported before
        // an overlong array; 12 elements for NewGlowStyle give invalid length 12.
        if (size > N) return failf("invalid length {}, expected fewer elements in array", size);
        return record;
    }
    return invalid_type(v, spec.expected);
}

// The order of these entries is the element order of the array form and matches the member order
// of NewGlowStyle. The count in expected_array is a literal that has to agree with N. name_color,
// though optional in type, is defaulted, so it may be left out of an array as well as an object.
constexpr RecordSpec<NewGlowStyle, 11> kNewGlowStyle{
    "struct NewGlowStyle",
    "struct NewGlowStyle with 11 elements",
    {{
        {"edges", Presence::required, &read_member<&NewGlowStyle::edges>},
        {"size_px", Presence::required, &read_member<&NewGlowStyle::size_px>},
        {"color", Presence::required, &read_member<&NewGlowStyle::color>},
        {"opacity", Presence::required, &read_member<&NewGlowStyle::opacity>},
        {"pulse", Presence::defaulted, &read_member<&NewGlowStyle::pulse>},
        {"pulse_period_ms", Presence::optional, &read_member<&NewGlowStyle::pulse_period_ms>},
        {"completion_effect", Presence::defaulted, &read_member<&NewGlowStyle::completion_effect>},
        {"fade_in_ms", Presence::defaulted, &read_member<&NewGlowStyle::fade_in_ms>},
        {"fade_out_ms", Presence::defaulted, &read_member<&NewGlowStyle::fade_out_ms>},
        {"name_position", Presence::defaulted, &read_member<&NewGlowStyle::name_position>},
        {"name_color", Presence::defaulted, &read_member<&NewGlowStyle::name_color>},
    }},
};

// timeout_seconds may be left out of an object, but an array must carry it, as null for none,
// before glow_style.
constexpr RecordSpec<NewReminder, 4> kNewReminder{
    "struct NewReminder",
    "struct NewReminder with 4 elements",
    {{
        {"name", Presence::required, &read_member<&NewReminder::name>},
        {"cron_expr", Presence::required, &read_member<&NewReminder::cron_expr>},
        {"timeout_seconds", Presence::optional, &read_member<&NewReminder::timeout_seconds>},
        {"glow_style", Presence::required, &read_member<&NewReminder::glow_style>},
    }},
};

constexpr RecordSpec<UpdateReminder, 6> kUpdateReminder{
    "struct UpdateReminder",
    "struct UpdateReminder with 6 elements",
    {{
        {"id", Presence::required, &read_member<&UpdateReminder::id>},
        {"name", Presence::required, &read_member<&UpdateReminder::name>},
        {"cron_expr", Presence::required, &read_member<&UpdateReminder::cron_expr>},
        {"timeout_seconds", Presence::optional, &read_member<&UpdateReminder::timeout_seconds>},
        {"enabled", Presence::required, &read_member<&UpdateReminder::enabled>},
        {"glow_style", Presence::required, &read_member<&UpdateReminder::glow_style>},
    }},
};

}  // namespace

// ---- value decoders -------------------------------------------------------------

template <>
Result<std::int64_t> decode_value<std::int64_t>(const Json& value) {
    // The parser stores a non-negative integer as unsigned, so only negative ones take this
    // branch; 1.0 or 1e3 are floats and fail as invalid type.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Above 9223372036854775807 the value cannot be an i64, e.g. 9223372036854775808 gives
        // invalid value: integer `9223372036854775808`, expected i64.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return failf("invalid value: {}, expected i64", describe(value));
        return static_cast<std::int64_t>(u);
    }
    return invalid_type(value, "i64");
}

template <>
Result<double> decode_value<double>(const Json& value) {
    // Integers are accepted too and converted, so beyond 2^53 one may lose precision.
    if (value.is_number()) return value.get<double>();
    return invalid_type(value, "f64");
}

template <>
Result<bool> decode_value<bool>(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    return invalid_type(value, "a boolean");
}

template <>
Result<std::string> decode_value<std::string>(const Json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    return invalid_type(value, "a string");
}

template <>
Result<std::optional<std::int64_t>> decode_value<std::optional<std::int64_t>>(const Json& value) {
    if (value.is_null()) return std::optional<std::int64_t>();
    VX_TRY(auto v, decode_value<std::int64_t>(value));
    return std::optional<std::int64_t>(v);
}

template <>
Result<std::optional<std::string>> decode_value<std::optional<std::string>>(const Json& value) {
    if (value.is_null()) return std::optional<std::string>();
    VX_TRY(auto v, decode_value<std::string>(value));
    return std::optional<std::string>(std::move(v));
}

template <>
Result<std::vector<std::string>> decode_value<std::vector<std::string>>(const Json& value) {
    // An empty array gives an empty list; the first element that is not a string fails the whole
    // list.
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        VX_TRY(auto text, decode_value<std::string>(element));
        out.push_back(std::move(text));
    }
    return out;
}

template <>
Result<Json> decode_value<Json>(const Json& value) {
    return value;
}

template <>
Result<NewGlowStyle> decode_value<NewGlowStyle>(const Json& value) {
    return read_record(value, kNewGlowStyle);
}

template <>
Result<NewReminder> decode_value<NewReminder>(const Json& value) {
    return read_record(value, kNewReminder);
}

template <>
Result<UpdateReminder> decode_value<UpdateReminder>(const Json& value) {
    return read_record(value, kUpdateReminder);
}

Result<NewGlowStyle> read_new_glow_style(const Json& value) { return decode_value<NewGlowStyle>(value); }
Result<NewReminder> read_new_reminder(const Json& value) { return decode_value<NewReminder>(value); }
Result<UpdateReminder> read_update_reminder(const Json& value) { return decode_value<UpdateReminder>(value); }

}  // namespace vorlix
