#pragma once

// Header-only (QtWidgets): closes every modal message box that appears while
// it lives, recording what each one showed, so a test can drive a dialog
// whose slots run QMessageBox::exec without blocking.

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QVector>

namespace support {

struct SeenMessageBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool hasParent = false;
    int buttonCount = 0;
};

class MessageBoxCatcher {
public:
    MessageBoxCatcher() {
        // Polls from inside the box's own modal loop.
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { closeActiveBox(); });
        timer_.start();
    }

    const QVector<SeenMessageBox> &seen() const { return seen_; }
    void clear() { seen_.clear(); }

private:
    void closeActiveBox() {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        SeenMessageBox record;
        record.title = box->windowTitle();
        record.text = box->text();
        record.icon = box->icon();
        record.hasParent = box->parentWidget() != nullptr;
        record.buttonCount = box->buttons().size();
        seen_.append(record);
        box->accept();
    }

    QTimer timer_;
    QVector<SeenMessageBox> seen_;
};

}  // namespace support
