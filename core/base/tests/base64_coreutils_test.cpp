/*
 * Checks the base64 functions first on fixed edge cases, then on random bytes against the output
 * of the system's base64 command. The second test needs a shell that can find that command, and
 * keeps its input file in a temporary folder named after the process id, so that test processes
 * running side by side do not overwrite each other's input.
 */
#include "base/base64.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/keys.hpp"

namespace orva::core {
namespace {

TEST(Base64Coreutils, EdgeCases) {
    // "Q" is 010000 and "R" is 010001: the first eight bits make 0x41 and the last four, 0001, are
    // left over. The standard reader refuses them here, while the URL-safe one below drops them.
    EXPECT_EQ(base64_decode("QR=="), std::nullopt);
    EXPECT_EQ(base64_decode("Q==="), std::nullopt);
    EXPECT_EQ(base64_decode("QQ=="), Bytes{0x41});
    EXPECT_EQ(base64_decode(""), Bytes{});
    EXPECT_EQ(base64_decode("QQ=A"), std::nullopt);
    EXPECT_EQ(base64_decode("QQ A"), std::nullopt);
    EXPECT_EQ(base64_decode("-w=="), std::nullopt);
    EXPECT_EQ(base64_decode("QUI"), std::nullopt);
    EXPECT_EQ(base64url_decode("QQ=="), std::nullopt);
    EXPECT_EQ(base64url_decode("Q"), std::nullopt);
    EXPECT_EQ(base64url_decode("QR"), Bytes{0x41});
    EXPECT_EQ(base64url_decode("+w"), std::nullopt);
    EXPECT_EQ(base64url_encode(Bytes{0xFB}), "-w");
    EXPECT_EQ(base64_encode(Bytes{0xFB}), "+w==");
    EXPECT_EQ(base64_encode(Bytes{}), "");
}

// Round trips of random lengths, checked against coreutils' base64.
TEST(Base64Coreutils, AgreesWithCoreutils) {
    auto dir = std::filesystem::temp_directory_path() / ("orva-b64-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Both sides of a multiple of three are covered, and 57 bytes fill exactly 76 characters,
    // where the command would wrap its lines without -w0.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 58u, 200u}) {
        Bytes data(n);
        if (n) random_bytes(data);
        auto in = dir / "in";
        // The unnamed stream is closed at the end of this statement, so the bytes are in the file
        // before the command opens it.
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), n);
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

}  // namespace
}  // namespace orva::core
