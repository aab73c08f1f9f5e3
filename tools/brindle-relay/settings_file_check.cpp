/*
 * Validates a --settings path: its parent directory must exist and the path must be a regular file
 * or absent. Returns the absolute path as a settings::File, or sets error and returns nothing.
 */
#include "settings_file_check.h"

#include <QFileInfo>
#include <QString>

namespace brindle::relay {

std::optional<settings::File> checkSettingsFile(const std::string &path, std::string &error) {
    const QFileInfo info(QString::fromLocal8Bit(path.c_str()));
    const QString directory = info.absolutePath();
    if (!QFileInfo(directory).isDir()) {
        error = "no directory " + directory.toStdString() + " for the settings file";
        return std::nullopt;
    }
    if (info.exists() && !info.isFile()) {
        error = path + " is not a file";
        return std::nullopt;
    }
    return settings::File{info.absoluteFilePath()};
}

}  // namespace brindle::relay
