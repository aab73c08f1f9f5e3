#pragma once

// The form titles carry this placeholder; the window and the About box put
// the version line in its place.
constexpr char kVersionPlaceholder[] = "CORVEL_CURRENT_VERSION";
constexpr char kVersionLine[] = "Brindle version 1.2.0 beta (build 28)";
