#pragma once

// Every text a run leaves in the status bar, in one place. They translate in
// the main window's context, where the user sees them.

#include <QString>

#include "app/core/run_view.h"
#include "tunnel/secure_session.h"
#include "tunnel/tunnel_result.h"

namespace brindle {
namespace status {

QString useSettingsForChannels();      // "Use Edit->Settings... to set channels."
QString invalidPort();                 // "Invalid port."
QString noAddress();                   // "No IP was specified."
QString failedToListen();              // "Error: Failed to listen on interface."
QString connecting();                  // "Connecting..."
QString cancelled();                   // "Cancelled!"
QString timedOut();                    // "Timed out!"
QString disconnected();                // "Disconnected."
QString remotePackets(quint64 total);  // "Remote packets: N"
QString localPackets(quint64 total);   // "Local packets: N"
QString remoteNoActivity();            // "Remote packets: No activity"
QString localNoActivity();             // "Local packets: No activity"
QString passwordNeeded();              // "Error: Host needs a password."
QString wrongPassword();               // "Error: Wrong password."
QString hostNotSecured();              // "Error: Host is not secured."
QString hostLost();                    // "Error: Host stopped answering."
QString keyRefused();   // "Error: Host refused the remembered key; its password has changed."
QString hostNowOpen();  // "Error: Host was secured before and answers only openly now. ..."
// Whether the running session is secured, for the window's spare label and
// the relay's peer rows.
QString sessionSecured();  // "Secured"
QString sessionOpen();     // "Open"
QString hostKeyFailed();   // "Error: Could not keep the session key."
// The text of a secured session's failure; empty for none.
QString forSecureStatus(SecureStatus status);
// The text of a failed start; empty for Ok.
QString forResult(TunnelResult result);

// The status label's text for an event of the run.
QString text(const StatusEvent &event);
// "Remote packets: N", or "Remote packets: No activity" before the first.
QString remoteTotal(PacketTotal total);
// "Local packets: N", or "Local packets: No activity" before the first.
QString localTotal(PacketTotal total);

}  // namespace status
}  // namespace brindle
