#include "app/script_json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orva::desktop {
namespace {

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
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(JsonList, JoinsItemsUnchanged) {
    EXPECT_EQ(json_list(std::vector<std::string>{}), "[]");
    EXPECT_EQ(json_list(std::vector<std::string>{"1", "\"a\""}), "[1,\"a\"]");
}

}  // namespace
}  // namespace orva::desktop
