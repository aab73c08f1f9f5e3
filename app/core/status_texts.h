#pragma once

// Every text a run leaves in the status bar, in one place. They translate in
// the main window's context, where the user sees them.

#include <QString>

#include "tunnel/tunnel_result.h"

namespace brindle {
namespace status {

QString useSettingsForChannels();  // "Use Edit->Settings... to set channels."
QString invalidPort();             // "Invalid port."
QString noAddress();               // "No IP was specified."
QString failedToListen();          // "Error: Failed to listen on interface."
QString connecting();              // "Connecting..."
QString cancelled();               // "Cancelled!"
QString timedOut();                // "Timed out!"
QString disconnected();            // "Disconnected."
QString remotePackets(quint64 total);  // "Remote packets: N"
QString localPackets(quint64 total);   // "Local packets: N"
QString remoteNoActivity();        // "Remote packets: No activity"
QString localNoActivity();         // "Local packets: No activity"
// The text of a failed start; empty for Ok.
QString forResult(TunnelResult result);

}  // namespace status
}  // namespace brindle
