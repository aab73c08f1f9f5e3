#pragma once

// Header-only (QtCore): runs a test inside a fresh temporary directory, so
// the settings file it reads and writes is its own, and restores the old
// working directory and removes the temporary one on every exit path.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace support {

class TempWorkingDir {
public:
    TempWorkingDir() : previous_(QDir::currentPath()) {
        entered_ = directory_.isValid() && QDir::setCurrent(directory_.path());
    }
    ~TempWorkingDir() { QDir::setCurrent(previous_); }
    TempWorkingDir(const TempWorkingDir &) = delete;
    TempWorkingDir &operator=(const TempWorkingDir &) = delete;

    bool entered() const { return entered_; }
    QString path() const { return directory_.path(); }
    QString filePath(const QString &name) const { return directory_.filePath(name); }

    bool writeFile(const QString &name, const QByteArray &content) const {
        QFile file(filePath(name));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(content) == content.size();
    }

    // Empty when the file is missing.
    QByteArray readFile(const QString &name) const {
        QFile file(filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    bool exists(const QString &name) const { return QFile::exists(filePath(name)); }

    // True when the file holds this exact line (the last line may lack its
    // line end).
    bool hasLine(const QString &name, const QByteArray &line) const {
        for (QByteArray each : readFile(name).split('\n')) {
            if (each.endsWith('\r'))
                each.chop(1);
            if (each == line)
                return true;
        }
        return false;
    }

private:
    QString previous_;
    QTemporaryDir directory_;
    bool entered_ = false;
};

}  // namespace support
