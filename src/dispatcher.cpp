#include "dispatcher.hpp"

#include "json_write.hpp"

namespace vorlix {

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

bool Dispatcher::invoke_handler(Call& call) {
    const auto it = table_.find(call.name);
    if (it == table_.end()) return false;
    const Entry& entry = it->second;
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
