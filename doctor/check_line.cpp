/*
 * Turns CheckLines into tab-separated report text and tells whether any line failed.
 */
#include "doctor/check_line.h"

namespace brindle::doctor {

namespace {

std::string columnText(const std::string &text) {
    std::string clean = text;
    for (char &c : clean) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x00 to 0x1F and DEL become blanks; bytes above 0x7F pass through, so UTF-8 names
        // stay intact.
        if (byte < 0x20 || byte == 0x7F)
            c = ' ';
    }
    return clean;
}

}  // namespace

const char *verdictWord(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok:
            return "ok";
        case Verdict::Warn:
            return "warn";
        case Verdict::Fail:
            return "fail";
    }
    // Reached only with a value outside the enum, which is reported as a failure.
    return "fail";
}

std::string formatCheckLine(const CheckLine &line) {
    std::string text = std::string(verdictWord(line.verdict)) + '\t' + columnText(line.name) +
                       '\t' + columnText(line.found);
    // The remedy joins the found column after "; " rather than taking a fourth column.
    if (!line.remedy.empty())
        text += "; " + columnText(line.remedy);
    return text;
}

std::string formatReport(const std::vector<CheckLine> &lines) {
    std::string report;
    for (const CheckLine &line : lines)
        report += formatCheckLine(line) + '\n';
    return report;
}

bool anyFailed(const std::vector<CheckLine> &lines) {
    // An empty list has no failure.
    for (const CheckLine &line : lines) {
        if (line.verdict == Verdict::Fail)
            return true;
    }
    return false;
}

}  // namespace brindle::doctor
