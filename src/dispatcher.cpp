/*
 * Keeps a responder's answer-once rule, turns a page's bridge text into a command and its
 * arguments, and routes a call to its registered entry. A responder's sink is moved out on the
 * first answer, so later answers and the destructor do nothing. A call that runs as a task carries
 * its responder in a shared pointer, so the task can own it.
 */
#include "dispatcher.hpp"

#include "json_read.hpp"
#include "json_write.hpp"

namespace vorlix {

// Reached with a sink only when nothing answered: resolve and reject clear sink_ before calling
// it.
Responder::~Responder() {
    if (sink_) reject_text("command ended without an answer");
}

void Responder::resolve(std::string json) {
    if (auto sink = std::exchange(sink_, nullptr)) sink(true, std::move(json));
}

void Responder::reject(std::string json) {
    if (auto sink = std::exchange(sink_, nullptr)) sink(false, std::move(json));
}

void Responder::reject_text(std::string_view text) {
    std::string out;
    json::write_string(out, text);
    reject(std::move(out));
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
    constexpr std::string_view kExpected = "invalid bridge message: expected the JSON text of {cmd, args}";
    // The size is checked before parsing, so an oversized text is never parsed.
    if (text.size() > kMaxBridgeMessageBytes)
        return std::unexpected(fmt::format("invalid bridge message: {} bytes, more than the {} (1 MiB) a message may hold",
                                           text.size(), kMaxBridgeMessageBytes));
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(fmt::format("{}: {}", kExpected, parsed.error().message()));
    if (!parsed->is_object()) return std::unexpected(std::string(kExpected));
    const auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return std::unexpected(std::string("invalid bridge message: no command name"));
    // The name is moved out of the parsed tree; args stays an empty object when the key is absent.
    BridgeMessage message{std::move(cmd->get_ref<std::string&>()), nlohmann::json::object()};
    if (const auto args = parsed->find("args"); args != parsed->end()) {
        if (!args->is_object())
            return std::unexpected(
                fmt::format("invalid bridge message: the arguments of {} are not an object", message.cmd));
        message.args = std::move(*args);
    }
    return message;
}

bool Dispatcher::invoke_handler(Call& call) {
    const auto it = table_.find(call.name);
    if (it == table_.end()) return false;
    const Entry& entry = it->second;
    // The state pointer is copied at dispatch, so a task keeps the state it started with.
    CommandContext ctx{state_.get(), call.window};
    if (entry.runs == Runs::MainThread) {
        entry.run(ctx, call.args, call.responder);
        return true;
    }
    // The entry outlives the task: the table is filled before any call and never shrinks.
    runtime_.spawn([&entry, ctx = std::move(ctx), args = std::move(call.args),
                    responder = std::make_shared<Responder>(std::move(call.responder))]() mutable {
        entry.run(ctx, args, *responder);
    });
    return true;
}

void Dispatcher::dispatch(Call call) {
    if (invoke_handler(call)) return;
    call.responder.reject_text(fmt::format("Command {} not found", call.name));
}

}  // namespace vorlix
