/*
 * Control characters in outside text become U+FFFD before it is shown; the Latin-1 form converts
 * its bytes first and then takes the same pass.
 */
#include "app/core/outside_text.h"

#include "common/printable.h"

namespace brindle {

QString printableText(const QString &text) {
    QString shown = text;
    for (QChar &c : shown) {
        if (isControlCharacter(c.unicode()))
            c = QChar(QChar::ReplacementCharacter);
    }
    return shown;
}

QString printableLatin1(const char *text) {
    return printableText(QString::fromLatin1(text));
}

}  // namespace brindle
