#include "app/core/outside_text.h"

namespace brindle {

QString printableText(const QString &text) {
    QString shown = text;
    for (QChar &c : shown) {
        const ushort code = c.unicode();
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F))
            c = QChar(QChar::ReplacementCharacter);
    }
    return shown;
}

QString printableLatin1(const char *text) {
    return printableText(QString::fromLatin1(text));
}

}  // namespace brindle
