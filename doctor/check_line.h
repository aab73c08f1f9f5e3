#pragma once

// One line of the doctor's report: a verdict, the check's name, what it
// found and, when something is wrong, what to do about it.

#include <string>
#include <vector>

namespace brindle::doctor {

enum class Verdict { Ok, Warn, Fail };

struct CheckLine {
    Verdict verdict = Verdict::Ok;
    std::string name;
    std::string found;
    // What a person can do; empty when there is nothing to do.
    std::string remedy;
};

// "ok", "warn" or "fail".
const char *verdictWord(Verdict verdict);

// verdict TAB name TAB found, and "; " and the remedy when there is one.
// Tabs, line ends and other control bytes inside the texts become blanks,
// so every line keeps its three columns whatever a device is called.
std::string formatCheckLine(const CheckLine &line);
// Every line, each ended by a line feed.
std::string formatReport(const std::vector<CheckLine> &lines);
bool anyFailed(const std::vector<CheckLine> &lines);

}  // namespace brindle::doctor
