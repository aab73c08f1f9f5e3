#include "app/platform/link_changes.h"

namespace brindle {

int openLinkChangeSocket() {
    return -1;
}

void drainLinkChanges(int) {}

}  // namespace brindle
