/*
 * Wraps CLI11 so that each tool gets strict number parsing, options whose values the tool checks
 * itself, switches that refuse a value, and short error messages. parseArguments first splits each
 * "--name=" into a name and an empty value, then reverses the list for CLI11 and parses it. It
 * folds help requests and errors into a ParseOutcome. Afterwards extraArguments and describeExtra
 * deal with the arguments that no option took.
 */
#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace brindle::cli {

namespace {

// The longest text that can hold a uint64_t.
constexpr size_t kMaxDigits = 20;

// CLI11 drops an empty value given as "--name=", then finds the value
// missing; as a separate argument the empty value is kept.
std::vector<std::string> splitEmptyValues(const std::vector<std::string> &args) {
    std::vector<std::string> split;
    bool optionsEnded = false;
    for (const std::string &arg : args) {
        optionsEnded = optionsEnded || arg == "--";
        // Only an argument such as "--out=", whose first '=' is its last byte, is split, and only
        // before any "--". For example, "--out=" becomes "--out" and "". "--=" is too short and
        // stays whole.
        if (!optionsEnded && arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=' &&
            arg.find('=') == arg.size() - 1) {
            split.push_back(arg.substr(0, arg.size() - 1));
            split.emplace_back();
        } else {
            split.push_back(arg);
        }
    }
    return split;
}

// CLI11 names the option before the first colon of a count error.
std::string describeMismatch(const CLI::ArgumentMismatch &error) {
    const std::string text = error.what();
    const std::string overrideTail = " was given a disallowed flag override";
    if (text.size() > overrideTail.size() &&
        text.compare(text.size() - overrideTail.size(), overrideTail.size(), overrideTail) == 0) {
        const std::string name = text.substr(0, text.size() - overrideTail.size());
        // For example, "verbose was given a disallowed flag override" becomes "--verbose takes no
        // value". A name that already starts with '-' is kept as it is.
        return (name.rfind("-", 0) == 0 ? name : "--" + name) + " takes no value";
    }
    const size_t colon = text.find(':');
    // Only a message that starts with '-' is taken as naming an option, so "--out: ..." becomes
    // "--out needs a value".
    if (colon != std::string::npos && text.rfind("-", 0) == 0)
        return text.substr(0, colon) + " needs a value";
    return text;
}

}  // namespace

std::optional<uint64_t> parseWholeNumber(std::string_view text, uint64_t minimum,
                                         uint64_t maximum) {
    // The digit check rejects a sign or blanks that strtoull would accept. Twenty digits can still
    // exceed the uint64_t range, and errno then reports it.
    if (text.empty() || text.size() > kMaxDigits ||
        text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // A string_view need not be zero-terminated, and strtoull needs a terminator.
    const std::string digits(text);
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

CLI::Option *addValueOption(CLI::App &app, const std::string &name, ValueStore store) {
    CLI::Option *option =
        app.add_option_function<std::string>(name, [name, store](const std::string &value) {
            if (const std::optional<std::string> why = store(value))
                throw CLI::ValidationError("bad value for " + name + " '" + value + "': " + *why);
        });
    // A repeated option calls store again with each value, and TakeLast makes the last value the
    // one CLI11 keeps.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    return option;
}

CLI::Option *addSwitch(CLI::App &app, const std::string &name, bool &field) {
    // Refusing a flag override makes "--name=x" an ArgumentMismatch, which describeMismatch
    // rewords.
    return app.add_flag(name, field)->disable_flag_override();
}

ParseOutcome parseArguments(CLI::App &app, const std::vector<std::string> &args) {
    ParseOutcome outcome;
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed = splitEmptyValues(args);
    std::reverse(reversed.begin(), reversed.end());
    try {
        app.parse(reversed);
        outcome.status = ParseStatus::Run;
    } catch (const CLI::CallForHelp &) {
        outcome.status = ParseStatus::Help;
    } catch (const CLI::ArgumentMismatch &error) {
        outcome.error = describeMismatch(error);
    } catch (const CLI::ParseError &error) {
        // Any other parse error keeps CLI11's own text, and the status stays Invalid.
        outcome.error = error.what();
    }
    return outcome;
}

std::vector<std::string> extraArguments(const CLI::App &app) {
    std::vector<std::string> extras = app.remaining();
    // Every "--" is removed, not only the first.
    extras.erase(std::remove(extras.begin(), extras.end(), "--"), extras.end());
    return extras;
}

std::string describeExtra(const std::string &argument) {
    if (argument.size() > 1 && argument[0] == '-') {
        const size_t equals = argument.find('=');
        // For example, "--foo=1" gives "unknown option --foo". A lone "-" counts as an argument.
        return "unknown option " + argument.substr(0, equals);
    }
    return "unexpected argument " + argument;
}

}  // namespace brindle::cli
