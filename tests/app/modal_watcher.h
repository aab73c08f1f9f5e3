#pragma once

// Header-only (QtWidgets): hands each modal dialog that comes up while it
// lives to a handler, which must close it, so tests can drive slots that
// run dialogs with exec.

#include <functional>
#include <utility>

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace support {

class ModalWatcher {
public:
    explicit ModalWatcher(std::function<void(QWidget *)> handle) : handle_(std::move(handle)) {
        // Polls from inside the dialog's own modal loop.
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            if (modal != nullptr && modal->isVisible() && modal != last_) {
                last_ = modal;
                handle_(modal);
            }
        });
        timer_.start();
    }

private:
    std::function<void(QWidget *)> handle_;
    QTimer timer_;
    // Guarded, so that a later dialog built at the same address still counts.
    QPointer<QWidget> last_;
};

}  // namespace support
