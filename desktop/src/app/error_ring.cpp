/*
 * Keeps two deques in step: same length, same order, the oldest dropped from both.
 */
#include "app/error_ring.hpp"

namespace orva::desktop {

void ErrorRing::note(ShownValue line) {
    if (lines_.size() >= kLimit) {
        lines_.pop_front();
        shown_.pop_front();
    }
    lines_.push_back(line.english());
    shown_.push_back(std::move(line));
}

}  // namespace orva::desktop
