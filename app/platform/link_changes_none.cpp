/*
 * Link changes unavailable: an invalid descriptor, and draining does nothing.
 */
#include "app/platform/link_changes.h"

namespace brindle {

UniqueFd openLinkChangeSocket() {
    return UniqueFd();
}

void drainLinkChanges(int) {}

}  // namespace brindle
