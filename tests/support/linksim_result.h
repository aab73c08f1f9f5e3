#pragma once

#include <map>
#include <sstream>
#include <string>

namespace brindle::test {

// The key=value pairs of the RESULT line that closes a brindle-linksim
// report; empty when the output has none.
inline std::map<std::string, std::string> linksimResult(const std::string &output) {
    std::map<std::string, std::string> values;
    const std::string marker = "RESULT ";
    const size_t line = output.rfind(marker);
    if (line == std::string::npos) {
        return values;
    }
    std::istringstream words(output.substr(line + marker.size()));
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos) {
            values[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    return values;
}

}  // namespace brindle::test
