#pragma once

#include <memory>
#include <string>

#include <QString>
#include <QTemporaryDir>

namespace brindle::relay {

// Points the settings functions, which always open "settings.ini" in the
// working directory, at another file for the life of the object: a file of
// that name is reached by changing into its directory, any other through a
// link named settings.ini in a private temporary directory (writes follow the
// link to the file). The old working directory comes back on destruction.
class SettingsLocation {
public:
    // Null with error set when the file's directory does not exist or the
    // file is no regular file. A missing file is fine: it reads as defaults.
    static std::unique_ptr<SettingsLocation> enter(const std::string &file, std::string &error);
    ~SettingsLocation();
    SettingsLocation(const SettingsLocation &) = delete;
    SettingsLocation &operator=(const SettingsLocation &) = delete;

private:
    SettingsLocation() = default;

    QString previous_;
    std::unique_ptr<QTemporaryDir> linkDirectory_;
};

}  // namespace brindle::relay
