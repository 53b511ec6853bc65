/*
 * Reads a version text in one pass, cutting it at each dot and refusing the whole text at the
 * first bad part.
 */
#include "dotted_version.hpp"

namespace orva::installer {

std::optional<std::vector<std::uint64_t>> parse_dotted_version(std::string_view text) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start,
                                            dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Nine digits reach at most 999,999,999, so the sum below cannot overflow.
        if (part.empty() || part.size() > 9 || parts.size() == 4) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        // After a final dot this equals the text's length; substr then gives an empty part, so
        // "1." is refused.
        start = dot + 1;
    }
}

}  // namespace orva::installer
