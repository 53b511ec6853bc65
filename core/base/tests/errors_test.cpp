/*
 * Fixes how CoreError prints and compares, and how Result and Status carry it through calls. Small
 * functions that fail on odd numbers stand in for real work, so that ORVA_TRY can be seen passing
 * an error up from the first or the second step. The last tests cover comparison of results and
 * the text that a failed expectation shows.
 */
#include "base/errors.hpp"

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

using namespace orva::core;

TEST(CoreError, DisplayAndDebugForms) {
    struct Case {
        CoreError error;
        const char* display;
        const char* debug;
    };
    // The display text stays the same for each errno, while the debug form adds its name, or the
    // bare number when it has no name for it, as with 98765.
    const Case cases[] = {
        {CoreError::crypto(), "cryptographic failure", "Crypto"},
        {CoreError::format(), "malformed input", "Format"},
        {CoreError::io(), "I/O failure (network or storage)", "Io"},
        {CoreError::io(ENOENT), "I/O failure (network or storage)", "Io(ENOENT)"},
        {CoreError::io(EPIPE), "I/O failure (network or storage)", "Io(EPIPE)"},
        {CoreError::io(98765), "I/O failure (network or storage)", "Io(98765)"},
        {CoreError::rejected("pipe closed"), "rejected: pipe closed", "Rejected(\"pipe closed\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // Rejections compare by their text as well, unlike I/O errors, which match whatever their
    // errno.
    EXPECT_EQ(CoreError::rejected("a"), CoreError::rejected("a"));
    EXPECT_NE(CoreError::rejected("a"), CoreError::rejected("b"));
    EXPECT_NE(CoreError::io(), CoreError::format());
}

TEST(CoreError, AnIoErrorKeepsItsErrnoButComparesByKind) {
    auto error = CoreError::io(EACCES);
    EXPECT_TRUE(error.is_io());
    EXPECT_EQ(error.error_number(), EACCES);
    EXPECT_EQ(CoreError::io().error_number(), 0);
    EXPECT_EQ(CoreError::format().error_number(), 0);
    // Callers and tests ask "was it an I/O failure", whatever the system said.
    EXPECT_EQ(error, CoreError::io());
    EXPECT_EQ(CoreError::io(EPIPE), CoreError::io(ETIMEDOUT));
    // The kind decides: a rejection whose text equals the I/O message is still a different error.
    EXPECT_NE(error, CoreError::rejected("I/O failure (network or storage)"));
    EXPECT_FALSE(CoreError::rejected("x").is_io());
}

namespace {
Result<int> half(int x) {
    if (x % 2) return fail(CoreError::format());
    return x / 2;
}
// ORVA_TRY gives the value or returns the error from the enclosing function. For 8 the steps are 4
// and 2; for 6 the first gives 3 and the second fails.
Result<int> quarter(int x) {
    int h = ORVA_TRY(half(x));
    return ORVA_TRY(half(h));
}
// The result type may differ from that of the call inside: the value is dropped and the error
// still passes up.
Status even(int x) {
    ORVA_TRY(half(x));
    return {};
}
// These two return standard library types, so they compile only while Result converts from both.
Result<int> from_unexpected() { return std::unexpected(CoreError::io(EIO)); }
Result<int> from_plain_expected() { return std::expected<int, CoreError>(7); }
}  // namespace

TEST(CoreError, TryPassesErrorsUp) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error(), CoreError::format());
    EXPECT_TRUE(even(4));
    EXPECT_EQ(even(3).error(), CoreError::format());
    EXPECT_EQ(from_unexpected().error().error_number(), EIO);
    EXPECT_EQ(from_plain_expected().value(), 7);
}

TEST(Result, ComparesWithValuesErrorsAndOtherResults) {
    EXPECT_EQ(half(4), 2);
    EXPECT_NE(half(4), 3);
    EXPECT_EQ(half(4), half(4));
    EXPECT_NE(half(4), half(3));
    EXPECT_EQ(half(3), half(5));  // the same error
    EXPECT_EQ(half(3), fail(CoreError::format()));
    EXPECT_NE(half(3), fail(CoreError::io()));
    EXPECT_EQ(even(2), Status());
    EXPECT_NE(even(3), Status());
    // A result that holds an empty optional is a success, which keeps "nothing there" apart from
    // an error.
    EXPECT_EQ(Result<std::optional<int>>(std::nullopt), std::optional<int>());
}

TEST(Result, PrintsForTestMessages) {
    // A type without a printer of its own must still be printable inside a result, as a general
    // phrase.
    struct Opaque {};
    EXPECT_EQ(::testing::PrintToString(half(4)), "2");
    EXPECT_EQ(::testing::PrintToString(half(3)), "error Format");
    EXPECT_EQ(::testing::PrintToString(even(2)), "success");
    EXPECT_EQ(::testing::PrintToString(Result<int>(fail(CoreError::io(EPIPE)))), "error Io(EPIPE)");
    EXPECT_EQ(::testing::PrintToString(Result<Opaque>(Opaque{})), "a value");
}
