/*
 * Turns the address and port fields into a FieldCheck, returning at the first failure with the
 * fields after it left at their defaults.
 */
#include "app/core/field_check.h"

namespace brindle {

FieldCheck checkFields(bool connectMode, const QString &addressText, const QString &portText) {
    FieldCheck check;
    check.address = addressText;
    check.channel = addressText.startsWith('#') || addressText.startsWith('$');
    // A host's channel comes from the settings, never from the address field.
    if (!connectMode && check.channel) {
        check.failure = RunStatus::UseSettingsForChannels;
        return check;
    }
    if (connectMode && check.channel)
        check.address = addressText.toLower();
    check.modeTaken = true;

    if (portText.isEmpty()) {
        check.port = kDefaultPeerPort;
    } else {
        bool ok = false;
        check.port = portText.toUShort(&ok, 10);
        // "70000" fails to parse and "0" parses but is refused; both end as InvalidPort with port
        // 0.
        if (!ok || check.port == 0) {
            check.port = 0;
            check.failure = RunStatus::InvalidPort;
            return check;
        }
    }

    const QString lower = check.address.toLower();
    // Compared lower-cased, so "Veridan" matches too.
    check.triggerWord = lower == QLatin1String("veridan") || lower == QLatin1String("tolmek");
    return check;
}

}  // namespace brindle
