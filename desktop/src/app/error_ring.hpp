// The error ring: the last internal failures, shown on the Diagnostics page.
#pragma once

#include <deque>
#include <string>

namespace orva::desktop {

/// The last 20 internal failures, oldest first; the 21st line drops the oldest.
class ErrorRing {
public:
    static constexpr std::size_t kLimit = 20;
    void note(std::string line);
    const std::deque<std::string>& lines() const { return lines_; }

private:
    std::deque<std::string> lines_;
};

}  // namespace orva::desktop
