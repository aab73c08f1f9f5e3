#pragma once

#include <string_view>
#include <vector>

namespace brindle::server {

// Splits at every single blank: two blanks in a row give an empty field, so
// a missing value never shifts the fields after it.
std::vector<std::string_view> splitAtBlanks(std::string_view text);

}  // namespace brindle::server
