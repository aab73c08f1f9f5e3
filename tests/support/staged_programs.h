#pragma once

// Header-only, Qt-free: copies of programs in a fresh directory that every
// user may enter and run from, removed with the copies on every exit path.
// A test that runs a program as another user starts the copy, because the
// checkout (and the build tree inside it) may sit in a directory of mode
// 0700, such as a home directory, which that user cannot enter.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace brindle::test {

class StagedPrograms {
public:
    // Copies each program under its own file name; error says what failed
    // when isValid() is false.
    explicit StagedPrograms(const std::vector<std::string> &programs) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "brindle-staged-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            error_ = "cannot make a directory under " + fs::temp_directory_path().string();
            return;
        }
        path_ = pattern;
        std::error_code failure;
        fs::permissions(path_, fs::perms(0755), failure);
        for (const std::string &program : programs) {
            const fs::path copy = fs::path(path_) / fs::path(program).filename();
            if (!failure)
                fs::copy_file(program, copy, fs::copy_options::overwrite_existing, failure);
            if (!failure)
                fs::permissions(copy, fs::perms(0755), failure);
            if (failure) {
                error_ = "cannot stage " + program + ": " + failure.message();
                return;
            }
            copies_[fs::path(program).filename().string()] = copy.string();
        }
    }
    ~StagedPrograms() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    StagedPrograms(const StagedPrograms &) = delete;
    StagedPrograms &operator=(const StagedPrograms &) = delete;

    bool isValid() const { return !path_.empty() && error_.empty(); }
    const std::string &error() const { return error_; }
    // The copy of the program whose original was named so (or its file
    // name); empty for one never staged.
    std::string copyOf(const std::string &program) const {
        const auto found = copies_.find(std::filesystem::path(program).filename().string());
        return found == copies_.end() ? std::string() : found->second;
    }

private:
    std::string path_;
    std::string error_;
    std::map<std::string, std::string> copies_;
};

}  // namespace brindle::test
