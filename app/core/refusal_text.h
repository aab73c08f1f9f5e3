#pragma once

#include <QString>

#include "tunnel/injection_rule.h"

namespace brindle {

// What the injection rule kept off the LAN, by reason, with the ports most
// often refused: "Refused frames from peers: port 12 (3075: 10, 80: 2),
// unknown console 1". Empty while nothing was refused.
QString refusedFramesText(const InjectRefusals &refusals);

}  // namespace brindle
