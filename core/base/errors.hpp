// The error every core component returns, and the small macro that passes it up.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orva::core {

/// The fixed English text of a refusal. It can only be made from a string literal, so the text
/// is never built at run time and never freed.
class RejectedText {
public:
    template <std::size_t N>
    consteval RejectedText(const char (&text)[N]) : text_(text, N - 1) {}
    constexpr std::string_view view() const { return text_; }
    constexpr bool operator==(const RejectedText& other) const { return text_ == other.text_; }

private:
    std::string_view text_;
};

/// One of four kinds of failure. Only `Rejected` carries data: the rule that refused.
class CoreError {
public:
    enum class Kind : std::uint8_t { Crypto, Format, Io, Rejected };

    static constexpr CoreError crypto() { return CoreError(Kind::Crypto, ""); }
    static constexpr CoreError format() { return CoreError(Kind::Format, ""); }
    static constexpr CoreError io() { return CoreError(Kind::Io, ""); }
    static constexpr CoreError rejected(RejectedText text) { return CoreError(Kind::Rejected, text.view()); }

    constexpr Kind kind() const { return kind_; }
    /// The refusal text of a `Rejected` error; empty for the other kinds.
    constexpr std::string_view text() const { return text_; }
    constexpr bool is_rejected(std::string_view text) const { return kind_ == Kind::Rejected && text_ == text; }

    /// "cryptographic failure", "malformed input", "I/O failure (network or storage)" or
    /// "rejected: " and the text.
    std::string display() const;
    /// `Crypto`, `Format`, `Io`, or `Rejected("text")`.
    std::string debug() const;

    constexpr bool operator==(const CoreError& other) const {
        return kind_ == other.kind_ && text_ == other.text_;
    }

private:
    constexpr CoreError(Kind kind, std::string_view text) : kind_(kind), text_(text) {}
    Kind kind_;
    std::string_view text_;
};

template <typename T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError error) { return std::unexpected(error); }

/// For GoogleTest and friends: prints the debug form.
void PrintTo(const CoreError& error, std::ostream* out);

}  // namespace orva::core

/// Evaluates a `std::expected`; on failure returns its error from the enclosing function,
/// otherwise yields the value (or nothing for `expected<void, E>`).
#define ORVA_TRY(expr)                                                   \
    ({                                                                   \
        auto&& orva_try_result_ = (expr);                                \
        if (!orva_try_result_) return std::unexpected(orva_try_result_.error()); \
        std::move(orva_try_result_).value();                             \
    })
