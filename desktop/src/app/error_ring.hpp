// The error ring: the last internal failures, shown on the Diagnostics page.
#pragma once

#include <deque>
#include <string>

#include "ui_text/messages.hpp"

namespace orva::desktop {

/// The last 20 internal failures, oldest first; the 21st line drops the oldest.
class ErrorRing {
public:
    static constexpr std::size_t kLimit = 20;
    void note(ShownValue line);
    /// Each line's English.
    const std::deque<std::string>& lines() const { return lines_; }
    /// Each line as the page shows it: one of the shell's texts where it is one.
    const std::deque<ShownValue>& shown() const { return shown_; }

private:
    std::deque<std::string> lines_;
    std::deque<ShownValue> shown_;
};

}  // namespace orva::desktop
