#pragma once

#include <initializer_list>

class QLineEdit;
class QTableView;
class QWidget;

// The forms' pixel sizes were chosen for other fonts. These grow a form, or
// one field, just enough for its texts to show in full at the fonts and
// resolution of this machine; the sizes the form names stay the floor.

// Raises a top-level form's minimum size to what its layout needs and
// resizes it to at least its layout's preferred size. A form whose layout
// trades height for width (wrapped labels) keeps the width it gets here as
// its minimum, so its texts never need more height than it has.
void fitToContents(QWidget *form);

// The width a line edit needs to show its placeholder text in full.
int placeholderWidth(const QLineEdit *edit);
// Raises the line edit's minimum width to placeholderWidth.
void fitPlaceholder(QLineEdit *edit);

// Gives the table's leading columns the given widths, or their header's
// width where that is more, and makes the table wide enough for every
// column, the last one's header included, without a horizontal scroll bar.
void fitTableColumns(QTableView *table, std::initializer_list<int> widths);
