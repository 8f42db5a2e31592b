#pragma once
// The one entry for the named commands the pages call. Transport-neutral: a call is a
// name, a JSON object of arguments, the calling window and a responder that answers once.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "command_error.hpp"
#include "input_records.hpp"
#include "runtime/runtime.hpp"

namespace vorlix {

// Answers a call exactly once, with a result or a rejection, each as JSON text.
// A responder dropped unanswered rejects, so a page never waits forever.
class Responder {
public:
    using Sink = std::function<void(bool resolved, std::string json)>;
    explicit Responder(Sink sink) : sink_(std::move(sink)) {}
    Responder(Responder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    Responder& operator=(Responder&&) = delete;
    Responder(const Responder&) = delete;
    ~Responder();

    void resolve(std::string json);
    void reject(std::string json);
    // A rejection with a plain text, sent as a JSON string.
    void reject_text(std::string_view text);

private:
    Sink sink_;
};

struct Call {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    std::string window;  // label of the calling window
    Responder responder;
};

// What a page sends: the JSON text of {cmd, args}. A person's input never comes near the
// bound; a text past it costs its copies in every layer before anything refuses it.
inline constexpr std::size_t kMaxBridgeMessageBytes = 1024 * 1024;

struct BridgeMessage {
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
};

// The command and its arguments, or the text the page's call is rejected with: a text over
// kMaxBridgeMessageBytes, nested deeper than json::kMaxDepth or not JSON (the bad value
// named, such as NaN), a value that is not an object, no command name, arguments that are
// not an object.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

// A command body's answer: the result's JSON text, or its error record.
using CommandResult = std::expected<std::string, CommandError>;

inline constexpr std::string_view kNullResult = "null";

// What a body sees of the call besides its arguments.
struct CommandContext {
    std::shared_ptr<const AppState> state;  // empty before start-up has stored it
    std::string window;
};

// Runs `body` with the shared state; a call before start-up has stored it is refused.
template <typename F>
CommandResult with_state(const CommandContext& ctx, F&& body) {
    if (!ctx.state) return fail("AppState missing");
    return std::forward<F>(body)(*ctx.state);
}

enum class Runs { Task, MainThread };

class Dispatcher {
public:
    Dispatcher(runtime::Runtime& runtime, const AppStateSlot& state) : runtime_(runtime), state_(state) {}

    // Registers a command whose arguments are decoded, by key and in order, into Args
    // before the body runs; a missing or undecodable argument rejects the call with
    // a plain text and the body never runs.
    template <typename... Args, typename Body>
    void add(std::string name, Runs runs, std::array<std::string_view, sizeof...(Args)> keys, Body body) {
        Entry entry;
        entry.runs = runs;
        entry.run = [name, keys, body = std::move(body)](const CommandContext& ctx, const nlohmann::json& args,
                                                          Responder& responder) {
            auto decoded = decode_args<Args...>(name, keys, args, std::index_sequence_for<Args...>{});
            if (!decoded) {
                responder.reject_text(decoded.error().message());
                return;
            }
            CommandResult result = std::apply([&](auto&&... a) { return body(ctx, std::move(a)...); },
                                              std::move(*decoded));
            if (result) responder.resolve(std::move(*result));
            else responder.reject(command_error_to_value(std::move(result).error()));
        };
        table_.insert_or_assign(std::move(name), std::move(entry));
    }

    // Registers a command without arguments whose body takes the responder and answers it
    // later, from a thread of its own. The body runs on the calling thread and returns at once:
    // no worker waits for what it starts.
    void add_handover(std::string name, std::function<void(const CommandContext&, Responder)> body) {
        Entry entry;
        entry.runs = Runs::MainThread;
        entry.run = [body = std::move(body)](const CommandContext& ctx, const nlohmann::json&, Responder& responder) {
            body(ctx, std::move(responder));
        };
        table_.insert_or_assign(std::move(name), std::move(entry));
    }

    // Takes the call when its name is a command: true. Otherwise leaves the call
    // untouched with the caller and returns false.
    bool invoke_handler(Call& call);

    // What the shell does with every call: unknown names get "Command {} not found".
    void dispatch(Call call);

    bool has(std::string_view name) const { return table_.contains(std::string(name)); }

private:
    struct Entry {
        Runs runs = Runs::Task;
        std::function<void(const CommandContext&, const nlohmann::json&, Responder&)> run;
    };

    template <typename T>
    struct is_optional : std::false_type {};
    template <typename T>
    struct is_optional<std::optional<T>> : std::true_type {};

    template <typename T>
    static Result<T> decode_arg(const std::string& command, std::string_view key, const nlohmann::json& args) {
        const auto it = args.is_object() ? args.find(key) : args.end();
        if (!args.is_object() || it == args.end()) {
            if constexpr (is_optional<T>::value) return T{};
            return failf("invalid args `{}` for command `{}`: missing required key `{}`", key, command, key);
        }
        auto value = decode_value<T>(*it);
        if (!value) return failf("invalid args `{}` for command `{}`: {}", key, command, value.error().message());
        return std::move(*value);
    }

    template <typename... Args, std::size_t... I>
    static Result<std::tuple<Args...>> decode_args(
        const std::string& command, const std::array<std::string_view, sizeof...(Args)>& keys,
        const nlohmann::json& args, std::index_sequence<I...>) {
        std::tuple<std::optional<Args>...> parts;
        (void)parts;  // unused by commands without arguments
        std::optional<Error> failure;
        // Left to right; the first failing key is reported.
        const bool ok = ([&] {
            auto value = decode_arg<Args>(command, keys[I], args);
            if (!value) {
                failure = std::move(value).error();
                return false;
            }
            std::get<I>(parts).emplace(std::move(*value));
            return true;
        }() && ...);
        if (!ok) return std::unexpected(std::move(*failure));
        return std::tuple<Args...>(std::move(*std::get<I>(parts))...);
    }

    runtime::Runtime& runtime_;
    const AppStateSlot& state_;
    std::unordered_map<std::string, Entry> table_;
};

}  // namespace vorlix
