/*
 * Pins the exact JSON text that goes into scripts, for single strings, lists and whole values. The
 * last test also parses its text back, which shows that the escapes change the spelling and not
 * the value.
 */
#include "app/script_json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orva::desktop {
namespace {

// Each undecodable byte gets its own U+FFFD: the cut sequence e2 80 gives two and the encoded
// surrogate ed a0 80 gives three. U+2027 and 0x7f pass unchanged.
TEST(JsonString, EscapesWhatCouldEndAScript) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"</script>", "\"\\u003c/script>\""},
        {"a\tb", "\"a\\u0009b\""},
        {"line\n", "\"line\\u000a\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"x\xe2\x80\xa8y\xe2\x80\xa9z", "\"x\\u2028y\\u2029z\""},
        {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},
        {"\x7f", "\"\x7f\""},
        {std::string("\0", 1), "\"\\u0000\""},
        // Bytes that are no UTF-8 would make the engine drop the whole script they travel in.
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(JsonList, JoinsItemsUnchanged) {
    EXPECT_EQ(json_list(std::vector<std::string>{}), "[]");
    // Items must already be JSON: the quotes around a come from the caller, and only brackets and
    // commas are added.
    EXPECT_EQ(json_list(std::vector<std::string>{"1", "\"a\""}), "[1,\"a\"]");
}

TEST(ScriptJson, ValuesAreCompactInOrderAndSafeInsideAScript) {
    // ordered_json keeps the order of insertion, where nlohmann's plain json type would sort the
    // keys.
    nlohmann::ordered_json value;
    value["z"] = "</script>";
    value["a"] = {1, true, nullptr};
    value["m"] = "x\xe2\x80\xa8y\xe2\x80\xa9z";
    value["bad"] =
        "a\xff"
        "b";
    value["empty"] = nlohmann::ordered_json::array();
    auto text = script_json(value);
    EXPECT_EQ(text,
              "{\"z\":\"\\u003c/script>\",\"a\":[1,true,null],\"m\":\"x\\u2028y\\u2029z\","
              "\"bad\":\"a\xef\xbf\xbd"
              "b\",\"empty\":[]}");
    // What a parser reads back is the value, the broken byte replaced.
    auto back = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(back["z"], "</script>");
    EXPECT_EQ(back["m"], "x\xe2\x80\xa8y\xe2\x80\xa9z");
    EXPECT_EQ(back["bad"],
              "a\xef\xbf\xbd"
              "b");
}

}  // namespace
}  // namespace orva::desktop
