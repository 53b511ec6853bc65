// Decimal numbers as texts write them: the one reader of decimal digits that every number, id
// and port grammar is built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orva::core {

/// How a caller writes a decimal number.
struct DecimalGrammar {
    /// One "+" may stand before the digits.
    bool plus_sign = false;
    /// At most this many digits, leading zeros counted; 0 sets no limit.
    std::size_t max_digits = 0;
};

/// The value of `text`: one or more of "0" to "9" (after one "+" when the grammar allows it, and
/// no more digits than it allows), at most `max`. None for anything else: an empty text, a lone
/// sign, a space, "-", any other character, or a value above `max`. Leading zeros add nothing.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max, DecimalGrammar grammar = {});

}  // namespace orva::core
