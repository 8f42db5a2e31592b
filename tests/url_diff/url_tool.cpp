// Reads one JSON string per line and writes, per line, what the URL parser makes of it:
// {"href": …, "scheme": …} or {"failure": …}.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "url.hpp"

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto input = nlohmann::json::parse(line, nullptr, false);
        if (!input.is_string()) {
            std::cerr << "url_tool: not a JSON string: " << line << '\n';
            return 2;
        }
        const auto parsed = vorlix::url::parse(input.get<std::string>());
        const nlohmann::json out = parsed ? nlohmann::json{{"href", parsed->href()}, {"scheme", parsed->scheme}}
                                          : nlohmann::json{{"failure", parsed.error().message()}};
        std::cout << out.dump() << '\n';
    }
    return 0;
}
