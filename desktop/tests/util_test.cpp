/*
 * Pins down the shell's small helpers with tables of inputs and exact results: the error list,
 * JSON and base64 text, address checks, file names and the QR picture. Most tests only call a
 * helper and compare. Two go further and let a separate program judge the result: coreutils'
 * base64 for the encoder and zbarimg for the QR code, so both must be installed. Those two work in
 * temporary folders named by process id and remove them at the end.
 */
#include "app/util.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "crypto/keys.hpp"

namespace orva::desktop {
namespace {

TEST(ErrorRing, TheTwentyFirstLineDropsTheFirst) {
    ErrorRing ring;
    for (int i = 1; i <= 21; ++i) ring.note("line " + std::to_string(i));
    ASSERT_EQ(ring.lines().size(), 20u);
    EXPECT_EQ(ring.lines().front(), "line 2");
    EXPECT_EQ(ring.lines().back(), "line 21");
}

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

// Items must already be JSON: the quotes around "a" come from the caller, and 1 stays a number.
TEST(JsonList, JoinsItemsUnchanged) {
    EXPECT_EQ(json_list(std::vector<std::string>{}), "[]");
    EXPECT_EQ(json_list(std::vector<std::string>{"1", "\"a\""}), "[1,\"a\"]");
}

TEST(Base64, EdgeCases) {
    // R is 17, or 010001, and its last four bits belong to no byte. Padded decoding wants them
    // zero, as in "QQ==" where Q is 010000.
    EXPECT_EQ(base64_decode("QR=="), std::nullopt);
    EXPECT_EQ(base64_decode("Q==="), std::nullopt);
    EXPECT_EQ(base64_decode("QQ=="), core::Bytes{0x41});
    // Empty text is a valid encoding of no bytes, so it gives an empty value and not none.
    EXPECT_EQ(base64_decode(""), core::Bytes{});
    EXPECT_EQ(base64_decode("QQ=A"), std::nullopt);
    EXPECT_EQ(base64_decode("QQ A"), std::nullopt);
    EXPECT_EQ(base64_decode("-w=="), std::nullopt);
    EXPECT_EQ(base64_decode("QUI"), std::nullopt);
    EXPECT_EQ(base64url_decode("QQ=="), std::nullopt);
    EXPECT_EQ(base64url_decode("Q"), std::nullopt);
    // The url form takes no padding and, unlike the padded form, ignores the leftover bits.
    EXPECT_EQ(base64url_decode("QR"), core::Bytes{0x41});
    EXPECT_EQ(base64url_decode("+w"), std::nullopt);
    // 0xFB splits into 111110 and 110000, that is 62 and 48. Value 62 is where the alphabets
    // differ: "-" here, "+" in the plain form.
    EXPECT_EQ(base64url_encode(core::Bytes{0xFB}), "-w");
    EXPECT_EQ(base64_encode(core::Bytes{0xFB}), "+w==");
    EXPECT_EQ(base64_encode(core::Bytes{}), "");
}

// Round trips of random lengths, checked against coreutils' base64.
TEST(Base64, AgreesWithCoreutils) {
    auto dir = std::filesystem::temp_directory_path() / ("orva-b64-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The lengths cover every remainder by 3, and so every amount of padding. 57 bytes fill
    // exactly 76 characters, the width at which coreutils wraps by default, and 58 pass it.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 58u, 200u}) {
        core::Bytes data(n);
        if (n) core::random_bytes(data);
        auto in = dir / "in";
        // The temporary stream closes at the end of the statement, so the command below reads a
        // complete file.
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), n);
        // Without -w0 the output would carry line ends and could not be compared as it is.
        std::string command = "base64 -w0 " + in.string();
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string expected;
        char buffer[512];
        while (auto got = fread(buffer, 1, sizeof buffer, pipe)) expected.append(buffer, got);
        pclose(pipe);
        EXPECT_EQ(base64_encode(data), expected);
        EXPECT_EQ(base64_decode(expected), data);
        auto url = base64url_encode(data);
        EXPECT_EQ(base64url_decode(url), data);
    }
    std::filesystem::remove_all(dir);
}

// What stands before an "@" is user information and the real host follows it, so a loopback name
// there counts for nothing and the address is turned to https.
TEST(Loopback, UserInformationIsNeverLoopback) {
    EXPECT_TRUE(is_loopback_authority("127.0.0.1:80/"));
    EXPECT_TRUE(is_loopback_authority("[::1]:8080"));
    EXPECT_TRUE(is_loopback_authority("localhost"));
    // The name is compared as written; is_safe_url does accept a whole URL in capitals.
    EXPECT_FALSE(is_loopback_authority("LOCALHOST"));
    EXPECT_FALSE(is_loopback_authority("127.0.0.1:80@evil.com/"));
    EXPECT_FALSE(is_loopback_authority("localhost@evil.com"));
    EXPECT_FALSE(is_loopback_authority("127.0.0.1.evil.com"));
    EXPECT_FALSE(is_safe_url("http://127.0.0.1:80@evil.com/"));
    EXPECT_EQ(address_to_url("http://127.0.0.1:80@evil.com/"), "https://127.0.0.1:80@evil.com/");
}

TEST(IsSafeUrl, Table) {
    // Plain http passes only for loopback hosts, about:blank only as the exact text, and a blob
    // only with an https origin.
    for (auto yes : {"HTTPS://A.BC", "about:blank", "blob:https://x", "http://localhost:3000/", "http://[::1]/",
                     "http://127.0.0.1:8080/x", "HTTP://LOCALHOST/"})
        EXPECT_TRUE(is_safe_url(yes)) << yes;
    for (auto no : {"about:blank#top", "http://192.168.1.1/", "data:text/html,x", "file:///C:/", "example.com",
                    "about:config", "blob:http://x", "javascript:alert(1)", "http://localhost.evil.com/", ""})
        EXPECT_FALSE(is_safe_url(no)) << no;
}

TEST(AddressToUrl, Table) {
    // Whatever does not read as an address becomes a search: a space turns into "+", other bytes
    // into percent codes, and empty input leaves just this prefix. A port such as 99999, above
    // 65535, also makes the text a search.
    std::string s(kSearchAddress);
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a.bc  ", "https://a.bc"},
        {"localhost:8080", "http://localhost:8080"},
        {"HTTP://a.bc/X", "https://a.bc/X"},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
        {"https://x.y/a b", "https://x.y/a b"},
        {"a.bc:99999", s + "a.bc%3A99999"},
        {"my notes", s + "my+notes"},
        {"abc", s + "abc"},
        {"a..bc", s + "a..bc"},
        {"a_b.cd", s + "a_b.cd"},
        {"a.bc/x:y", s + "a.bc%2Fx%3Ay"},
        {"a.bc:+80", "https://a.bc:+80"},
        {"192.168.1.1", "https://192.168.1.1"},
        {"127.0.0.1/x", "http://127.0.0.1/x"},
        {"LOCALHOST", s + "LOCALHOST"},
        {"", s},
        {" \t\xe3\x80\x80 ", s},
        {"a b&c", s + "a+b%26c"},
        {"\xc3\xa9", s + "%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(address_to_url(c.in), c.out) << c.in;
}

TEST(CleanFileName, Table) {
    // Only the part after the last slash or backslash counts, and its leading dots go too. When
    // nothing is left the result is none, not an empty name.
    EXPECT_EQ(clean_file_name("C:\\Users\\x\\..report.pdf"), "report.pdf");
    EXPECT_EQ(clean_file_name("../../"), std::nullopt);
    EXPECT_EQ(clean_file_name(" \x01\xc2\x85 "), std::nullopt);
    // Control characters are removed wherever they stand, the two-byte ones U+0080 to U+009F
    // included.
    EXPECT_EQ(clean_file_name("a\x7f" "b\xc2\x9f" "c"), "abc");
    EXPECT_EQ(clean_file_name("\xe2\x80\x83 x.txt \xe2\x80\x83"), "x.txt");

    auto txt = clean_file_name(std::string(296, 'n') + ".txt");
    ASSERT_TRUE(txt);
    // 296 and 4 make 300 bytes; the stem gives up 100 so that the extension stays whole.
    EXPECT_EQ(txt->size(), 200u);
    EXPECT_EQ(*txt, std::string(196, 'n') + ".txt");

    auto long_ext = clean_file_name(std::string(287, 'n') + ".abcdefghijkl");
    ASSERT_TRUE(long_ext);
    EXPECT_EQ(long_ext->size(), 199u);

    std::string wide;
    for (int i = 0; i < 250; ++i) wide += "\xc3\xa9";
    auto cut = clean_file_name(wide);
    ASSERT_TRUE(cut);
    // Each character takes two bytes, so a cut at 199 would split the hundredth.
    EXPECT_EQ(cut->size(), 198u);  // 99 whole characters, never half of one
}

TEST(NumberedFileName, Table) {
    // The number goes before the last dot, but a dot at the very start opens no extension.
    EXPECT_EQ(numbered_file_name("a.b.c", 2), "a.b (2).c");
    EXPECT_EQ(numbered_file_name(".profile", 2), ".profile (2)");
    EXPECT_EQ(numbered_file_name("notes", 3), "notes (3)");
}

TEST(QrSvg, DecodesWithZbarAndDrawsOneStepPerModule) {
    const std::string text = "ORVA1:MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPI";
    auto url = qr_svg_data_url(text);
    ASSERT_TRUE(url);
    const std::string prefix = "data:image/svg+xml;base64,";
    ASSERT_TRUE(url->starts_with(prefix));
    auto svg_bytes = base64_decode(url->substr(prefix.size()));
    ASSERT_TRUE(svg_bytes);
    std::string svg(svg_bytes->begin(), svg_bytes->end());

    std::smatch m;
    // The match points into svg, which must stay alive and unchanged while m is used.
    ASSERT_TRUE(std::regex_search(svg, m, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\"")));
    int side = std::stoi(m[1]);
    EXPECT_EQ(m[1], m[2]);
    // The 8 is the empty margin, 4 modules on each side. Version 4, for example, has 33 modules
    // and a side of 41, and 41 - 25 = 16 divides by 4.
    EXPECT_EQ((side - 8 - 17) % 4, 0);  // versions have 17 + 4v modules a side
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox="));
    std::size_t steps = 0;
    for (std::size_t at = 0; (at = svg.find("h1v1h-1z", at)) != std::string::npos; ++at) ++steps;
    EXPECT_GT(steps, 0u);

    // Draw the path's unit squares into a picture, 8 pixels a module, and let zbar read it.
    std::vector<std::vector<bool>> dark(side, std::vector<bool>(side, false));
    // Kept in a variable because the iterator refers to the expression for as long as it runs.
    std::regex step("M(\\d+),(\\d+)h1v1h-1z");
    // The path gives x first and then y, while the picture is indexed by row first, hence the
    // swapped groups.
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), step); it != std::sregex_iterator(); ++it)
        dark[std::stoi((*it)[2])][std::stoi((*it)[1])] = true;
    auto dir = std::filesystem::temp_directory_path() / ("orva-qr-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        // The block closes the file, so that everything is written before zbarimg opens it.
        std::ofstream pgm(dir / "code.pgm", std::ios::binary);
        // A binary grey picture: width, height and the value of white, then one byte for each
        // pixel.
        pgm << "P5\n" << side * 8 << " " << side * 8 << "\n255\n";
        for (int y = 0; y < side * 8; ++y)
            for (int x = 0; x < side * 8; ++x) pgm.put(dark[y / 8][x / 8] ? '\0' : '\xff');
    }
    // With -q and --raw only the decoded text is printed; the line end after it is taken off
    // before comparing.
    std::string command = "zbarimg -q --raw " + (dir / "code.pgm").string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decoded;
    char buffer[512];
    while (auto got = fread(buffer, 1, sizeof buffer, pipe)) decoded.append(buffer, got);
    pclose(pipe);
    std::filesystem::remove_all(dir);
    while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
    EXPECT_EQ(decoded, text);
}

TEST(QrSvg, TooLongForVersionFortyGivesNone) {
    // Version 40 holds at most 2,953 bytes, so 8000 fit at no error correction level.
    EXPECT_EQ(qr_svg_data_url(std::string(8000, 'x')), std::nullopt);
}

}  // namespace
}  // namespace orva::desktop
