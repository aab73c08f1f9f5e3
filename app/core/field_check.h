#pragma once

#include <cstdint>
#include <optional>

#include <QString>

#include "app/core/run_view.h"

namespace brindle {

// The port used when the port field is empty.
constexpr uint16_t kDefaultPeerPort = 5000;

// What the address and port fields say about a run, before anything is
// created.
struct FieldCheck {
    // Unset when the run may go on; otherwise the status it ends with.
    std::optional<RunStatus> failure;
    // The address starts with "#" or "$": a channel to look up.
    bool channel = false;
    // The address the run uses: lower-cased for a channel on a connect run.
    QString address;
    // Whether the run's mode was taken on; a host run refused for a channel
    // name stops before that.
    bool modeTaken = false;
    uint16_t port = 0;
    // One of the trigger words that swap the product's name was typed.
    bool triggerWord = false;
};

// Checks the fields in the order the status texts depend on: the channel
// prefix of a host run first, the port next, trigger words last.
FieldCheck checkFields(bool connectMode, const QString &addressText, const QString &portText);

}  // namespace brindle
