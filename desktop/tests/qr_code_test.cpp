/*
 * Checks the QR picture from the outside: the data URL is decoded back to SVG, its unit squares
 * are painted into a greyscale image, and the zbarimg program has to read the original text from
 * it. That needs zbarimg on the path and a writable temporary folder. Text too long for any QR
 * code must give no URL.
 */
#include "phone/qr_code.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace orva::desktop {
namespace {

TEST(QrSvg, DecodesWithZbarAndDrawsOneStepPerModule) {
    const std::string text = "ORVA1:MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPI";
    auto url = qr_svg_data_url(text);
    ASSERT_TRUE(url);
    const std::string prefix = "data:image/svg+xml;base64,";
    ASSERT_TRUE(url->starts_with(prefix));
    auto svg_bytes = core::base64_decode(url->substr(prefix.size()));
    ASSERT_TRUE(svg_bytes);
    std::string svg(svg_bytes->begin(), svg_bytes->end());

    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\"")));
    int side = std::stoi(m[1]);
    EXPECT_EQ(m[1], m[2]);
    // The 8 is the empty border, 4 modules on each side. Version 1 has 21 modules, so its side is
    // 29, and 29 - 8 - 17 = 4 divides by 4.
    EXPECT_EQ((side - 8 - 17) % 4, 0);  // versions have 17 + 4v modules a side
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox="));
    std::size_t steps = 0;
    for (std::size_t at = 0; (at = svg.find("h1v1h-1z", at)) != std::string::npos; ++at) ++steps;
    EXPECT_GT(steps, 0u);

    // Draw the path's unit squares into a picture, 8 pixels a module, and let zbar read it.
    std::vector<std::vector<bool>> dark(side, std::vector<bool>(side, false));
    // Groups are x then y, while the grid is indexed row first, so the second group is used as the
    // outer index.
    std::regex step("M(\\d+),(\\d+)h1v1h-1z");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), step); it != std::sregex_iterator(); ++it)
        dark[std::stoi((*it)[2])][std::stoi((*it)[1])] = true;
    auto dir = std::filesystem::temp_directory_path() / ("orva-qr-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream pgm(dir / "code.pgm", std::ios::binary);
        // P5 is the binary form of PGM: after this header comes one byte per pixel, 0 for black
        // and 255 for white.
        pgm << "P5\n" << side * 8 << " " << side * 8 << "\n255\n";
        for (int y = 0; y < side * 8; ++y)
            for (int x = 0; x < side * 8; ++x) pgm.put(dark[y / 8][x / 8] ? '\0' : '\xff');
    }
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

// The largest code, version 40, holds 2953 bytes at most.
TEST(QrSvg, TooLongForVersionFortyGivesNone) { EXPECT_EQ(qr_svg_data_url(std::string(8000, 'x')), std::nullopt); }

}  // namespace
}  // namespace orva::desktop
