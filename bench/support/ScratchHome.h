#pragma once
// A benchmark's files go to a fresh temporary VEXIL_HOME, removed when the
// program ends, unless VEXIL_HOME already names one (kept as it is).

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "Platform/Foundation/Text.h"

namespace bench {

class ScratchHome {
public:
    // `name` tells the benchmark's directory among others in the temporary one.
    explicit ScratchHome(const std::string& name) {
        if (std::getenv("VEXIL_HOME")) return;
        dir_ = std::filesystem::temp_directory_path() / ("bench-" + name + "-" + Foundation::makeUUIDString());
        std::filesystem::create_directories(dir_);
        ::setenv("VEXIL_HOME", dir_.c_str(), 1);
    }
    ~ScratchHome() {
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

private:
    std::string dir_;
};

}  // namespace bench
