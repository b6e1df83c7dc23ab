// Parses each input line (JSON: input, base) and prints href, origin or failure.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "url/url.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: url_differential_driver INPUTS OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::ofstream out(argv[2]);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        const auto c = nlohmann::json::parse(line);
        nlohmann::json result;
        std::optional<velmora::url::Url> base;
        if (!c.at("base").is_null()) {
            base = *velmora::url::parse(c.at("base").get<std::string>());
        }
        const auto url =
            velmora::url::parse(c.at("input").get<std::string>(), base ? &*base : nullptr);
        if (url) {
            result = {{"href", url->href()},
                      {"origin", url->origin()},
                      {"opaque", url->has_opaque_path()}};
        } else {
            result = {{"failure", true}};
        }
        out << result.dump() << "\n";
    }
    return 0;
}
