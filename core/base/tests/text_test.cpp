/*
 * Exercises the text helpers: hex and base32, UTF-8 aware trimming and stripping, file name
 * cleaning, ASCII case, and lookup and quoting of names. Much of the weight is on malformed input,
 * since stray or cut UTF-8 bytes must be kept, replaced or refused in one fixed way. Encoders are
 * checked against fixed vectors and by decoding their output again.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

using namespace orva::core;

TEST(Text, HexLower) {
    const std::uint8_t bytes[] = {0x00, 0xAB};
    EXPECT_EQ(hex_lower(bytes), "00ab");
    EXPECT_EQ(hex_lower({}), "");
}

TEST(Text, Base32Rfc4648Vectors) {
    // RFC 4648 section 10, without the padding.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "MY"},
        {"fo", "MZXQ"},
        {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base32_encode(as_bytes(plain)), encoded);
        auto decoded = base32_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(as_text(*decoded), plain);
    }
}

TEST(Text, Base32DecodeRefusesLooseText) {
    // Refused here are padding, lower case, spaces, digits outside 2 to 7, and lengths that no
    // encoder produces. "MZX" is 15 bits, one byte with 7 bits left over, which is more than the 4
    // that real padding can need.
    const char* invalid[] = {
        "MY======", "my",     "M",     "MZ",  // "Z" leaves non-zero bits after the byte
        "MZX",      "MZXW6Y", "MZ XQ", "MZ0Q", "MZ1Q", "MZ8Q", "MZ9Q", "MZXW6YTBOI=",
    };
    for (auto text : invalid) EXPECT_FALSE(base32_decode(text).has_value()) << text;
    EXPECT_TRUE(base32_decode("MY").has_value());
}

TEST(Text, Base32RoundTripsEveryLength) {
    Bytes bytes;
    // Forty lengths pass through each remainder modulo 5 eight times, so both the full groups and
    // the four kinds of short tail are covered.
    for (int n = 0; n < 40; ++n) {
        auto decoded = base32_decode(base32_encode(bytes));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes);
        // The cast wraps the value modulo 256: n = 7 gives 270, stored as 14.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

TEST(Text, StripWhitespace) {
    // The literals are split because a hex escape takes in every hex digit after it, and "F"
    // directly after \x80 would be read as part of the number.
    EXPECT_EQ(strip_whitespace("AB C\tD\nE\xE3\x80\x80"
                               "F\xC2\xA0G\xE2\x80\xA8H"),
              "ABCDEFGH");
    EXPECT_EQ(strip_whitespace("\xC3\xA9-x"), "\xC3\xA9-x");
}

TEST(Text, SafeFileName) {
    // The steps run in a fixed order, which ". .x" shows: the first dot goes, then the space, and
    // the dot this uncovers turns the whole name into "file". U+202E is one character and gives
    // one underscore, while the stray bytes FF FE give two.
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\me\\report.pdf", "report.pdf"},
        {"folder/", "file"},
        {"...name.txt", "name.txt"},
        {". .x", "file"},
        {"a\xE2\x80\xAE"
         "fdp.exe",
         "a_fdp.exe"},
        {"  spaced  ", "spaced"},
        {"tab\there", "tab_here"},
        {"", "file"},
        {"../../etc/passwd", "passwd"},
        {"a\xC2\x85z", "a_z"},
        {"\xFF\xFEname", "__name"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_file_name(in), out) << in;

    std::string long_name;
    // Each character takes two bytes, so 127 of them make 254 and one more would pass the limit of
    // 255.
    for (int i = 0; i < 300; ++i) long_name += "\xC3\xA9";
    auto cut = safe_file_name(long_name);
    EXPECT_EQ(cut.size(), 254u);
    EXPECT_TRUE(is_valid_utf8(cut));
}

TEST(Text, PositionsByName) {
    std::array<std::uint8_t, 16> id_a{}, id_b{};
    id_a.fill(1);
    id_b.fill(2);
    const NamedId entries[] = {{"A", id_a}, {"B", id_b}, {"A", id_b}};
    EXPECT_EQ(positions_by_name(entries, "A", {}), (std::vector<std::size_t>{0, 2}));
    // These 15 bytes equal the start of id_a, yet a shorter id must not match as a prefix.
    const Bytes short_id(15, 1);
    EXPECT_TRUE(positions_by_name(entries, "A", std::span(&short_id, 1)).empty());
    // An id wanted twice still yields its entry once.
    const Bytes twice[] = {Bytes(16, 2), Bytes(16, 2)};
    EXPECT_EQ(positions_by_name(entries, "A", twice), (std::vector<std::size_t>{2}));
    EXPECT_TRUE(positions_by_name(entries, "a", {}).empty());
    EXPECT_TRUE(positions_by_name({}, "A", {}).empty());
}

TEST(Text, QuoteNames) {
    const std::string_view names[] = {"a\"b", ""};
    auto quoted = quote_names(names);
    ASSERT_EQ(quoted.size(), 2u);
    EXPECT_EQ(quoted[0], "\"a\\\"b\"");
    EXPECT_EQ(quoted[1], "\"\"");
    EXPECT_TRUE(quote_names({}).empty());
}

TEST(Text, TrimWhiteSpace) {
    struct Case {
        std::string text, trimmed;
    };
    // Only whole, valid white space characters at the ends may go. The rows with stray or cut
    // bytes guard against a trim that looks at single bytes and so eats part of a broken sequence.
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\xc2\xa0"
         "a"
         "\xe3\x80\x80",
         "a"},  // NBSP and the ideographic space
        {"\xe2\x80\xa8"
         "a\xe2\x80\xa9",
         "a"},  // the line and paragraph separators
        {"\xe2\x80\x8b"
         "a",
         "\xe2\x80\x8b"
         "a"},                         // a zero-width space is not white space
        {" \xff ", "\xff"},            // a stray byte is kept, never trimmed
        {"a\x80 ", "a\x80"},           // a stray continuation byte before a space
        {"\xe3\xe3\x80\x80", "\xe3"},  // a cut sequence, then a whole space
        {"\xe3\x80", "\xe3\x80"},      // a cut space is not a space
        {"\x85"
         "a",
         "\x85"
         "a"},  // U+0085 only as its two UTF-8 bytes
        {"\xc2\x85"
         "a\xc2\x85",
         "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    }
}

TEST(Text, AsciiCase) {
    EXPECT_EQ(ascii_lower("MiXeD-Case_09"), "mixed-case_09");
    EXPECT_EQ(ascii_upper("MiXeD-Case_09"), "MIXED-CASE_09");
    EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");  // only ASCII letters change
    EXPECT_EQ(ascii_upper("\xc3\xa9t\xc3\xa9"), "\xc3\xa9T\xc3\xa9");
    EXPECT_EQ(ascii_lower('Q'), 'q');
    // "@" and "[" are the neighbours of "A" and "Z" in ASCII, so they catch a range that is off by
    // one.
    EXPECT_EQ(ascii_lower('@'), '@');
    EXPECT_EQ(ascii_lower('['), '[');
    EXPECT_TRUE(equals_ascii_lower("Keep-Alive", "keep-alive"));
    EXPECT_FALSE(equals_ascii_lower("Keep-Alive", "Keep-Alive"));  // the second text is the lower-case one
    EXPECT_FALSE(equals_ascii_lower("keep", "keep-alive"));
}
