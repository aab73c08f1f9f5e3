#pragma once

// What the three tools share around CLI11: strict numbers, options whose
// values are checked by the tool itself, and CLI11's errors turned into
// short messages that name the option at fault.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "exit_status.h"

namespace brindle::cli {

// Plain decimal digits within [minimum, maximum]: no sign, no blanks, no
// base prefix (CLI11's own conversion would read 010 as eight).
std::optional<uint64_t> parseWholeNumber(std::string_view text, uint64_t minimum, uint64_t maximum);

// Takes a value into the tool's options; returns why not when it refuses it.
using ValueStore = std::function<std::optional<std::string>(const std::string &value)>;

// Adds an option with one value. A repeated option keeps its last value; a
// refused value ends the parse with "bad value for NAME 'VALUE': WHY".
CLI::Option *addValueOption(CLI::App &app, const std::string &name, ValueStore store);

// Adds a switch without a value; "--name=x" is refused.
CLI::Option *addSwitch(CLI::App &app, const std::string &name, bool &field);

enum class ParseStatus { Run, Help, Invalid };

struct ParseOutcome {
    ParseStatus status = ParseStatus::Invalid;
    std::string error;  // when Invalid
};

// Parses the arguments after the program name. Arguments no option takes
// stay in app.remaining() for the tool to judge (see describeExtra).
ParseOutcome parseArguments(CLI::App &app, const std::vector<std::string> &args);

// The remaining arguments without the "--" that ends the options.
std::vector<std::string> extraArguments(const CLI::App &app);

// "unknown option --x" or "unexpected argument x".
std::string describeExtra(const std::string &argument);

}  // namespace brindle::cli
