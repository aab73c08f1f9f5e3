#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brindle::server {

// Splits at every single blank: two blanks in a row give an empty field, so
// a missing value never shifts the fields after it.
std::vector<std::string_view> splitAtBlanks(std::string_view text);

// Plain decimal digits only, 1 to maxDigits of them (at most 19, so the
// value always fits); no sign, no blanks.
std::optional<uint64_t> parseDecimal(std::string_view text, size_t maxDigits);

}  // namespace brindle::server
