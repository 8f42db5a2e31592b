#pragma once
// The records the pages send (a new reminder, a changed reminder, a glow style) and
// the decoders of command argument values. Reading checks only the JSON form, never
// a value's range or meaning; the commands validate what they need.
//
// A record is read from an object (members by key, unknown keys skipped) or from an
// array in field order. Value rules: an integer is a JSON number without fraction or
// exponent within the signed 64-bit range; a double is any number; a boolean only
// true or false; a text only a string; `edges` only an array of strings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace vorlix {

// What the commands store at most: bounds a person never meets, which keep one call from
// filling the memory and the database. The settings page's fields carry the same.
namespace limits {
inline constexpr std::size_t kNameChars = 1000;         // a reminder's name, in characters
inline constexpr std::size_t kCronChars = 1000;         // a cron expression, in characters
inline constexpr std::size_t kColorChars = 64;          // `color` and `name_color`
inline constexpr std::size_t kWordChars = 64;           // an edge name, `completion_effect`, `name_position`
inline constexpr std::size_t kEdges = 16;               // entries of `edges`
inline constexpr std::size_t kSettingKeyBytes = 128;    // a setting's key
inline constexpr std::size_t kSettingValueBytes = 65536;  // a setting's value, as its compact JSON text
}  // namespace limits

std::string default_name_position();      // "off"
std::string default_completion_effect();  // "none"
constexpr std::int64_t default_fade_ms() { return 250; }

struct NewGlowStyle {
    std::vector<std::string> edges;
    std::int64_t size_px = 0;
    std::string color;
    double opacity = 0.0;
    bool pulse = false;
    std::optional<std::int64_t> pulse_period_ms;
    std::string completion_effect = default_completion_effect();
    std::int64_t fade_in_ms = default_fade_ms();
    std::int64_t fade_out_ms = default_fade_ms();
    std::string name_position = default_name_position();
    std::optional<std::string> name_color;

    bool operator==(const NewGlowStyle&) const = default;
};

struct NewReminder {
    std::string name;
    std::string cron_expr;
    std::optional<std::int64_t> timeout_seconds;
    NewGlowStyle glow_style;

    bool operator==(const NewReminder&) const = default;
};

// No style id: the command updates the style row the reminder already points at.
struct UpdateReminder {
    std::int64_t id = 0;
    std::string name;
    std::string cron_expr;
    std::optional<std::int64_t> timeout_seconds;
    bool enabled = false;
    NewGlowStyle glow_style;

    bool operator==(const UpdateReminder&) const = default;
};

// A failure is an Error whose message is the reading error, e.g.
// "missing field `enabled`" or "invalid length 3, expected struct NewReminder with 4 elements".
Result<NewGlowStyle> read_new_glow_style(const nlohmann::json& value);
Result<NewReminder> read_new_reminder(const nlohmann::json& value);
Result<UpdateReminder> read_update_reminder(const nlohmann::json& value);

// Decoders of one argument value, for the command dispatcher:
//   VX_TRY(auto id, decode_value<std::int64_t>(args.at("id")));
// A null std::optional<T> is none; any other value is decoded as T.
template <typename T>
Result<T> decode_value(const nlohmann::json& value);

template <>
Result<std::int64_t> decode_value<std::int64_t>(const nlohmann::json& value);
template <>
Result<double> decode_value<double>(const nlohmann::json& value);
template <>
Result<bool> decode_value<bool>(const nlohmann::json& value);
template <>
Result<std::string> decode_value<std::string>(const nlohmann::json& value);
template <>
Result<std::optional<std::int64_t>> decode_value<std::optional<std::int64_t>>(const nlohmann::json& value);
template <>
Result<std::optional<std::string>> decode_value<std::optional<std::string>>(const nlohmann::json& value);
template <>
Result<std::vector<std::string>> decode_value<std::vector<std::string>>(const nlohmann::json& value);
template <>
Result<nlohmann::json> decode_value<nlohmann::json>(const nlohmann::json& value);
template <>
Result<NewGlowStyle> decode_value<NewGlowStyle>(const nlohmann::json& value);
template <>
Result<NewReminder> decode_value<NewReminder>(const nlohmann::json& value);
template <>
Result<UpdateReminder> decode_value<UpdateReminder>(const nlohmann::json& value);

}  // namespace vorlix
