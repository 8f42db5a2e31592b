#include "command_error.hpp"

#include "json_write.hpp"

namespace vorlix {

std::string command_error_to_value(CommandError error) {
    std::string out;
    json::ObjectWriter(out).field("kind", error.kind).field("message", error.message).close();
    return out;
}

}  // namespace vorlix
