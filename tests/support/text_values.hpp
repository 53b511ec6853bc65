// Test helper: how many values ("{}") a text takes, so that a translation can be checked to take
// as many as its English.
#pragma once

#include <cstddef>
#include <string_view>

namespace orva::test {

inline std::size_t value_count(std::string_view text) {
    std::size_t count = 0;
    for (auto at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++count;
    return count;
}

}  // namespace orva::test
