// The error every core component returns, the result types that carry it, and the small macro
// that passes it up.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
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

/// One of four kinds of failure. `Rejected` carries the rule that refused; `Io` may carry the
/// errno value the system gave.
class CoreError {
public:
    enum class Kind : std::uint8_t { Crypto, Format, Io, Rejected };

    static constexpr CoreError crypto() { return CoreError(Kind::Crypto, ""); }
    static constexpr CoreError format() { return CoreError(Kind::Format, ""); }
    /// An input/output failure; `error_number` is the errno value behind it, 0 when none is known.
    static constexpr CoreError io(int error_number = 0) { return CoreError(Kind::Io, "", error_number); }
    static constexpr CoreError rejected(RejectedText text) { return CoreError(Kind::Rejected, text.view()); }

    constexpr Kind kind() const { return kind_; }
    /// The refusal text of a `Rejected` error; empty for the other kinds.
    constexpr std::string_view text() const { return text_; }
    constexpr bool is_rejected(std::string_view text) const { return kind_ == Kind::Rejected && text_ == text; }
    constexpr bool is_io() const { return kind_ == Kind::Io; }
    /// The errno value of an `Io` error; 0 when none is known and for the other kinds.
    constexpr int error_number() const { return error_number_; }

    /// "cryptographic failure", "malformed input", "I/O failure (network or storage)" or
    /// "rejected: " and the text. The errno value never shows here.
    std::string display() const;
    /// `Crypto`, `Format`, `Io` (or `Io(ENOENT)` with its errno), or `Rejected("text")`.
    std::string debug() const;

    /// Two errors are equal when their kinds and refusal texts are: the errno of an `Io` error
    /// tells how it happened, not which failure it is.
    constexpr bool operator==(const CoreError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

private:
    constexpr CoreError(Kind kind, std::string_view text, int error_number = 0)
        : kind_(kind), error_number_(error_number), text_(text) {}
    Kind kind_;
    int error_number_;
    std::string_view text_;
};

/// A value or the `CoreError` that kept it from being made: `std::expected` that may not be
/// dropped unread.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, CoreError> {
    using Base = std::expected<T, CoreError>;

public:
    using Base::Base;
    constexpr Result() = default;
    constexpr Result(const Base& other) : Base(other) {}
    constexpr Result(Base&& other) : Base(std::move(other)) {}

    /// Equal when both hold equal values (or, for `Status`, both succeeded) or equal errors.
    template <typename U>
    friend constexpr bool operator==(const Result& a, const Result<U>& b) {
        return static_cast<const Base&>(a) == static_cast<const std::expected<U, CoreError>&>(b);
    }
};

/// Success or the failure: `Result<void>`.
using Status = Result<void>;

inline std::unexpected<CoreError> fail(CoreError error) { return std::unexpected(error); }

/// For GoogleTest and friends: prints the debug form.
void PrintTo(const CoreError& error, std::ostream* out);

/// For GoogleTest and friends: the value when it can be printed, else "a value"; or the error.
template <typename T>
void PrintTo(const Result<T>& result, std::ostream* out) {
    if (!result) {
        *out << "error " << result.error().debug();
    } else if constexpr (std::is_void_v<T>) {
        *out << "success";
    } else if constexpr (requires { *out << *result; }) {
        *out << *result;
    } else {
        *out << "a value";
    }
}

}  // namespace orva::core

/// Evaluates a `Result` (or any `std::expected` of a `CoreError`); on failure returns its error
/// from the enclosing function, otherwise yields the value (or nothing for `Status`).
#define ORVA_TRY(expr)                                                           \
    ({                                                                           \
        auto&& orva_try_result_ = (expr);                                        \
        if (!orva_try_result_) return std::unexpected(orva_try_result_.error()); \
        std::move(orva_try_result_).value();                                     \
    })
