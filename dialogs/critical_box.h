#pragma once

#include <QString>

// Shows a modal critical box with no parent and the toolkit's single OK
// button. Every dialog error goes through here so the title padding stays in
// one place: the title is followed by 26 blanks.
void showCriticalBox(const QString &title, const QString &text);

// Every message-box title of the program: the text followed by 26 blanks.
QString paddedBoxTitle(const QString &title);
