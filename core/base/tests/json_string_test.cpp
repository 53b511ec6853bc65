/*
 * Checks JSON string quoting in its three styles: the default, canonical and script-safe. A shared
 * table runs the same text through each style and states the exact bytes expected, so a change to
 * one style shows up beside the other two. Separate tests cover the default call and appending to
 * a string that already holds text.
 */
#include "base/json_string.hpp"

#include <gtest/gtest.h>

using namespace orva::core;

TEST(JsonString, PlainQuoting) {
    EXPECT_EQ(json_quote("\t\"\xC3\xA9"), "\"\\u0009\\\"\xC3\xA9\"");
    EXPECT_EQ(json_quote("a\\b\x7f"), "\"a\\\\b\x7f\"");
    // The length is given by hand because a view built from the literal alone would stop at the
    // leading NUL and be empty.
    EXPECT_EQ(json_quote(std::string_view("\0\x1f", 2)), "\"\\u0000\\u001f\"");
    EXPECT_EQ(json_quote(""), "\"\"");
}

// One text through the three styles. The old copies disagreed on exactly these rows; each
// style keeps what its readers rely on.
TEST(JsonString, EachStyleKeepsItsOutput) {
    struct Case {
        std::string text;
        std::string plain, canonical, script;
    };
    // Bytes that are not UTF-8 count one by one, so the encoded surrogate ED A0 80 gives three
    // U+FFFD, not one. Canonical output writes a character above U+FFFF as a surrogate pair:
    // U+1F600 becomes D83D DE00.
    const Case cases[] = {
        {"abc ~/", R"("abc ~/")", R"("abc ~/")", R"("abc ~/")"},
        {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\u0008\u0009\u000a\u000c\u000d")", R"("\b\t\n\f\r")", R"("\u0008\u0009\u000a\u000c\u000d")"},
        {std::string("\0\x0b\x1f", 3), R"("\u0000\u000b\u001f")", R"("\u0000\u000b\u001f")", R"("\u0000\u000b\u001f")"},
        {"\x7f", "\"\x7f\"", "\"\x7f\"", "\"\x7f\""},
        {"</script>", R"("</script>")", R"("</script>")", R"("\u003c/script>")"},
        {"\xc3\xa9", "\"\xc3\xa9\"", R"("\u00e9")", "\"\xc3\xa9\""},
        {"x\xe2\x80\xa8y\xe2\x80\xa9z", "\"x\xe2\x80\xa8y\xe2\x80\xa9z\"", R"("x\u2028y\u2029z")",
         R"("x\u2028y\u2029z")"},
        {"\xe2\x80\xa7", "\"\xe2\x80\xa7\"", R"("\u2027")", "\"\xe2\x80\xa7\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        // Bytes that are not UTF-8: copied, or each made U+FFFD (escaped where non-ASCII is).
        {"a\xff"
         "b",
         "\"a\xff"
         "b\"",
         R"("a\ufffdb")",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"\xe2\x80", "\"\xe2\x80\"", R"("\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xc0\xaf", "\"\xc0\xaf\"", R"("\ufffd\ufffd")", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // over-long "/"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_quote(c.text), c.plain);
        EXPECT_EQ(json_quote(c.text, kCanonicalJson), c.canonical);
        EXPECT_EQ(json_quote(c.text, kScriptSafeJson), c.script);
    }
}

TEST(JsonString, AppendsToWhatIsThere) {
    std::string out = "[";
    append_json_string(out, "a");
    out += ",";
    // The earlier bytes stay, and each call adds its own pair of quotes.
    append_json_string(out, "<", kScriptSafeJson);
    EXPECT_EQ(out, R"(["a","\u003c")");
}
