/*
 * Redirects the settings code to a chosen file by moving the working directory. enter() checks the
 * path, remembers the current directory, then changes into the file's directory or into a
 * temporary directory holding a link to the file. The destructor changes back.
 */
#include "settings_location.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/settings.h"

namespace brindle::relay {

std::unique_ptr<SettingsLocation> SettingsLocation::enter(const std::string &file,
                                                          std::string &error) {
    const QFileInfo info(QString::fromLocal8Bit(file.c_str()));
    const QString directory = info.absolutePath();
    if (!QFileInfo(directory).isDir()) {
        error = "no directory " + directory.toStdString() + " for the settings file";
        return nullptr;
    }
    if (info.exists() && !info.isFile()) {
        error = file + " is not a file";
        return nullptr;
    }

    // previous_ is recorded before any change, so an object dropped on a later failure restores
    // the unchanged directory.
    std::unique_ptr<SettingsLocation> location(new SettingsLocation);
    location->previous_ = QDir::currentPath();
    QString workingDirectory = directory;
    // A file already named settings::kFileName needs no link; any other name, such as relay.ini,
    // is linked under that name so the fixed-name open reaches it.
    if (info.fileName() != QLatin1String(settings::kFileName)) {
        location->linkDirectory_ = std::make_unique<QTemporaryDir>();
        const QString link = location->linkDirectory_->filePath(settings::kFileName);
        if (!location->linkDirectory_->isValid() ||
            !QFile::link(info.absoluteFilePath(), link)) {
            error = "cannot make a temporary link to " + file;
            return nullptr;
        }
        workingDirectory = location->linkDirectory_->path();
    }
    if (!QDir::setCurrent(workingDirectory)) {
        error = "cannot change into " + workingDirectory.toStdString();
        return nullptr;
    }
    return location;
}

SettingsLocation::~SettingsLocation() { QDir::setCurrent(previous_); }

}  // namespace brindle::relay
