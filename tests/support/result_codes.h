#pragma once

// The master server client's results as the numbers the protocol gives them,
// so that tables of cases can state the codes themselves.

#include "master/master_wire.h"

namespace support {

inline int code(brindle::MasterResult result) {
    return static_cast<int>(result);
}
inline int code(brindle::LookupResult result) {
    return static_cast<int>(result);
}

}  // namespace support
