#include "relay_rows.h"

#include <cstdlib>
#include <sstream>

namespace brindle::test {

namespace {

constexpr char kLocalHeader[] = "Local consoles: ";
constexpr char kPeersHeader[] = "Peers: ";

bool startsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

const RowsBlock::Peer *RowsBlock::peer(const std::string &name) const {
    for (const Peer &each : peers) {
        if (startsWith(each.row, name + " ("))
            return &each;
    }
    return nullptr;
}

std::vector<RowsBlock> rowsBlocks(const std::string &output, size_t from) {
    std::vector<RowsBlock> blocks;
    size_t position = from;
    // A plain value and a flag rather than an optional: GCC 12 misreads the
    // optional's moves as uses of uninitialised vectors.
    RowsBlock current;
    bool haveCurrent = false;
    bool inPeers = false;
    auto finish = [&](size_t end) {
        if (haveCurrent && inPeers) {
            current.end = end;
            blocks.push_back(current);
        }
        current = RowsBlock{};
        haveCurrent = false;
        inPeers = false;
    };
    while (position < output.size()) {
        const size_t newline = output.find('\n', position);
        if (newline == std::string::npos)
            break;  // a line still being written
        const std::string line = output.substr(position, newline - position);
        if (startsWith(line, kLocalHeader)) {
            finish(position);
            current = RowsBlock{};
            haveCurrent = true;
        } else if (haveCurrent && startsWith(line, kPeersHeader)) {
            inPeers = true;
        } else if (haveCurrent && startsWith(line, "    ") && inPeers && !current.peers.empty()) {
            current.peers.back().consoles.push_back(line.substr(4));
        } else if (haveCurrent && startsWith(line, "  ")) {
            if (inPeers)
                current.peers.push_back({line.substr(2), {}});
            else
                current.localConsoles.push_back(line.substr(2));
        } else {
            finish(position);
        }
        position = newline + 1;
    }
    // A block ends with the first line that is none of its rows; one that
    // reaches the end of the output so far may still grow.
    if (haveCurrent && inPeers && position >= output.size()) {
        const size_t expected = std::strtoul(
            output.substr(output.rfind(kPeersHeader, position) + sizeof kPeersHeader - 1).c_str(),
            nullptr, 10);
        if (current.peers.size() == expected)
            finish(position);
    }
    return blocks;
}

std::optional<RowsBlock> lastRows(const std::string &output, size_t from) {
    std::vector<RowsBlock> blocks = rowsBlocks(output, from);
    if (blocks.empty())
        return std::nullopt;
    return blocks.back();
}

std::optional<int> rowLatency(const std::string &row) {
    const size_t open = row.rfind(" ms) (");
    if (open == std::string::npos)
        return std::nullopt;
    const size_t start = row.rfind('(', open);
    if (start == std::string::npos)
        return std::nullopt;
    const std::string figure = row.substr(start + 1, open - start - 1);
    if (figure == "<1")
        return 0;
    if (figure.empty() || figure.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::atoi(figure.c_str());
}

}  // namespace brindle::test
