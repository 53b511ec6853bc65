// A private X server for a test: Xvfb on a free display number, ended with the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orva::desktop::test {

class Xvfb {
public:
    /// Starts Xvfb on the first free display from :60 on and waits for its socket.
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return pid_ > 0; }
    /// ":N"
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

/// Runs a program (no shell) and gives its standard output; `status` gets its exit status.
std::string run_program(const std::vector<std::string>& argv, int* status = nullptr, bool with_stderr = false);

/// The first visible window named `name` (an xdotool pattern) on the display of DISPLAY, once
/// there is one, or "" when none came within `limit`. Searches that fail because a window went
/// away while xdotool walked the tree (GTK makes and drops windows as it starts) are asked again.
std::string wait_for_window(const std::string& name, std::chrono::milliseconds limit);

/// Saves a screenshot of the whole screen of `display` as a test artifact; returns its path.
std::filesystem::path save_screenshot(const std::string& display, const std::string& name);
/// Takes a screenshot of the whole screen of `display` into `path`.
void take_screenshot(const std::string& display, const std::filesystem::path& path);

/// The standard deviation of the grey levels inside `crop` ("WxH+X+Y") of the picture (0 when
/// that part is one flat colour).
double picture_spread(const std::filesystem::path& picture, const std::string& crop);

/// Processes whose parent is `parent`.
std::vector<pid_t> child_processes(pid_t parent);

}  // namespace orva::desktop::test
