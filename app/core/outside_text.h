#pragma once

#include <QString>

namespace brindle {

// Text that came from outside (a peer's nickname, a master server's reply)
// as it may be shown on a terminal or in the window: control characters
// (C0, DEL and C1) become U+FFFD, so that no escape sequence reaches the
// terminal and no line is broken or overwritten.
QString printableText(const QString &text);
// The same from the Latin-1 bytes the engine keeps.
QString printableLatin1(const char *text);

}  // namespace brindle
