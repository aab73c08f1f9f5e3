#pragma once

#include <optional>
#include <string>

#include "settings/settings.h"

namespace brindle::relay {

// The file --settings names, when it can be one: its directory exists and it
// is a regular file or not there yet (a missing file reads as defaults and
// is made on the first write). Nothing, with error set, otherwise.
std::optional<settings::File> checkSettingsFile(const std::string &path, std::string &error);

}  // namespace brindle::relay
