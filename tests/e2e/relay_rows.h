#pragma once

// Reads the list rows that brindle-relay --verbose prints once a second:
//   Local consoles: N
//     <console>
//   Peers: N
//     <peer row>
//       <console of that peer>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brindle::test {

struct RowsBlock {
    std::vector<std::string> localConsoles;
    // A peer row with the console rows that follow it.
    struct Peer {
        std::string row;
        std::vector<std::string> consoles;
    };
    std::vector<Peer> peers;
    size_t end = 0;  // offset in the output just after the block

    // The peer whose row starts with name ("~siteB", "@siteA", an address).
    const Peer *peer(const std::string &name) const;
};

// Every complete block that begins at or after offset from, in order.
std::vector<RowsBlock> rowsBlocks(const std::string &output, size_t from = 0);
std::optional<RowsBlock> lastRows(const std::string &output, size_t from = 0);

// The latency of a peer row "name (N ms) (k)": N, 0 for "<1", nothing while
// it is unmeasured ("-") or the row is no peer row.
std::optional<int> rowLatency(const std::string &row);

}  // namespace brindle::test
