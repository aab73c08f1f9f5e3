#include "dialogs/form_fit.h"

#include <algorithm>

#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTableView>
#include <QWidget>

namespace {
// QLineEdit's own gap between its frame and its text, on each side.
constexpr int kLineEditTextMargin = 2;
constexpr int kSampleWidth = 1000;
}  // namespace

void fitToContents(QWidget *form) {
    QLayout *layout = form->layout();
    if (layout == nullptr)
        return;
    form->ensurePolished();
    layout->activate();
    QSize minimum = form->minimumSize().expandedTo(layout->totalMinimumSize());
    QSize size = form->size().expandedTo(layout->totalSizeHint()).expandedTo(minimum);
    if (layout->hasHeightForWidth()) {
        minimum.setWidth(size.width());
        minimum.setHeight(std::max(minimum.height(), layout->totalHeightForWidth(size.width())));
        size = size.expandedTo(minimum);
    }
    form->setMinimumSize(minimum);
    form->resize(size);
}

int placeholderWidth(const QLineEdit *edit) {
    // What the style keeps for the frame, measured on a wide sample rect,
    // plus the margins QLineEdit keeps inside it.
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = QRect(0, 0, kSampleWidth, edit->sizeHint().height());
    option.lineWidth = edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    option.features = QStyleOptionFrame::None;
    const int contents =
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).width();
    const QFontMetrics metrics = edit->fontMetrics();
    const QMargins text = edit->textMargins();
    // QLineEdit keeps room for the font's most negative left bearing before
    // it elides the placeholder (DejaVu Sans has one): without it the last
    // characters turn into an ellipsis. The advance is rounded; the
    // elision is not, hence one pixel more.
    const int bearing = std::max(0, -metrics.minLeftBearing()) + 1;
    return metrics.horizontalAdvance(edit->placeholderText()) + (kSampleWidth - contents) +
           text.left() + text.right() + 2 * kLineEditTextMargin + bearing;
}

void fitPlaceholder(QLineEdit *edit) {
    edit->setMinimumWidth(std::max(edit->minimumWidth(), placeholderWidth(edit)));
}

void fitTableColumns(QTableView *table, std::initializer_list<int> widths) {
    QHeaderView *header = table->horizontalHeader();
    int column = 0;
    int total = 0;
    for (int width : widths) {
        const int fitted = std::max(width, header->sectionSizeHint(column));
        table->setColumnWidth(column++, fitted);
        total += fitted;
    }
    // A stretched last section never shrinks below the width it had.
    for (; column < header->count(); ++column)
        total += std::max(header->sectionSize(column), header->sectionSizeHint(column));
    const int scrollBar = table->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table);
    table->setMinimumWidth(
        std::max(table->minimumWidth(), total + scrollBar + 2 * table->frameWidth()));
}
