/*
 * Every status text is a fixed English source string translated in the "MainWindow" context, so
 * the window's translations cover them. text maps a StatusEvent's RunStatus to one of these
 * strings. It reads the event's startResult only for StartFailed, through forResult, and its
 * secure field only for SecureFailed, through forSecureStatus. remoteTotal and localTotal choose
 * between a count and the "No activity" text, depending on whether the optional holds a value.
 */
#include "app/core/status_texts.h"

#include <QCoreApplication>

namespace brindle {
namespace status {

namespace {
// With no translation loaded for the context, Qt hands back the source text, so the English
// strings below are also the fallback.
QString translated(const char *text) {
    return QCoreApplication::translate("MainWindow", text);
}
}  // namespace

QString useSettingsForChannels() {
    return translated("Use Edit->Settings... to set channels.");
}
QString invalidPort() {
    return translated("Invalid port.");
}
QString noAddress() {
    return translated("No IP was specified.");
}
QString failedToListen() {
    return translated("Error: Failed to listen on interface.");
}
QString connecting() {
    return translated("Connecting...");
}
QString cancelled() {
    return translated("Cancelled!");
}
QString timedOut() {
    return translated("Timed out!");
}
QString disconnected() {
    return translated("Disconnected.");
}
// Only the prefix is translated; the number is appended afterwards, so a total of 42 reads "Remote
// packets: 42" in any language.
QString remotePackets(quint64 total) {
    return translated("Remote packets: ") + QString::number(total);
}
QString localPackets(quint64 total) {
    return translated("Local packets: ") + QString::number(total);
}
QString remoteNoActivity() {
    return translated("Remote packets: No activity");
}
QString localNoActivity() {
    return translated("Local packets: No activity");
}

QString passwordNeeded() {
    return translated("Error: Host needs a password.");
}
QString wrongPassword() {
    return translated("Error: Wrong password.");
}
QString hostNotSecured() {
    return translated("Error: Host is not secured.");
}
QString hostLost() {
    return translated("Error: Host stopped answering.");
}
QString keyRefused() {
    return translated("Error: Host refused the remembered key; its password has changed.");
}
QString hostNowOpen() {
    return translated(
        "Error: Host was secured before and answers only openly now. Forget its key to join it "
        "openly.");
}
QString sessionSecured() {
    return translated("Secured");
}
QString sessionOpen() {
    return translated("Open");
}
QString hostKeyFailed() {
    return translated("Error: Could not keep the session key.");
}

QString forSecureStatus(SecureStatus status) {
    switch (status) {
        // None has no text, so a SecureFailed event whose secure field was left at None leaves the
        // label empty.
        case SecureStatus::None:
            return QString();
        case SecureStatus::PasswordNeeded:
            return passwordNeeded();
        case SecureStatus::WrongPassword:
            return wrongPassword();
        case SecureStatus::HostNotSecured:
            return hostNotSecured();
        case SecureStatus::HostLost:
            return hostLost();
        case SecureStatus::KeyRefused:
            return keyRefused();
        case SecureStatus::HostNowOpen:
            return hostNowOpen();
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer;
    // it yields empty text like None.
    return QString();
}

QString forResult(TunnelResult result) {
    switch (result) {
        // Ok yields empty text, so a StartFailed event that kept its default startResult also
        // blanks the label.
        case TunnelResult::Ok:
            return QString();
        case TunnelResult::AlreadyRunning:
            return translated("Error: Already running something.");
        case TunnelResult::ResolveFailed:
            return translated("Error: Could not resolve hostname.");
        case TunnelResult::SocketFailed:
            return translated("Error: Failed to create socket.");
        case TunnelResult::BindFailed:
            return translated("Error: Failed bind().");
        case TunnelResult::MasterUnreachable:
            return translated("Error: Failed to contact the master server.");
        case TunnelResult::ChannelNotFound:
            return translated("Error: Channel not found.");
    }
    return QString();
}

QString text(const StatusEvent &event) {
    switch (event.status) {
        case RunStatus::UseSettingsForChannels:
            return useSettingsForChannels();
        case RunStatus::InvalidPort:
            return invalidPort();
        case RunStatus::NoAddress:
            return noAddress();
        // The default startResult is Ok, so this case depends on the caller filling startResult
        // in.
        case RunStatus::StartFailed:
            return forResult(event.startResult);
        case RunStatus::FailedToListen:
            return failedToListen();
        case RunStatus::Connecting:
            return connecting();
        case RunStatus::Cancelled:
            return cancelled();
        case RunStatus::TimedOut:
            return timedOut();
        case RunStatus::Disconnected:
            return disconnected();
        case RunStatus::HostKeyFailed:
            return hostKeyFailed();
        case RunStatus::SecureFailed:
            return forSecureStatus(event.secure);
    }
    // Same fallback as above: an out-of-range status gives an empty label rather than a stale one.
    return QString();
}

QString remoteTotal(PacketTotal total) {
    // A total of zero still holds a value and reads "Remote packets: 0"; only an empty optional
    // gives the no-activity text.
    return total ? remotePackets(*total) : remoteNoActivity();
}

QString localTotal(PacketTotal total) {
    return total ? localPackets(*total) : localNoActivity();
}

}  // namespace status
}  // namespace brindle
