/*
 * Reads decimal digits into a 64-bit value, stopping at the first breach of grammar or limit.
 */
#include "base/numbers.hpp"

namespace orva::core {

std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max, DecimalGrammar grammar) {
    if (grammar.plus_sign && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || (grammar.max_digits != 0 && text.size() > grammar.max_digits)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so nothing can overflow: with `max` 65535 and `value` 6553, a
        // 5 is taken and a 6 refused.
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace orva::core
