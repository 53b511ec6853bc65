#include "crypto/passphrase_hash.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "base/text.hpp"

using namespace orva::core;
using namespace orva::test;

namespace {

/// The hash as Debian's argon2 tool computes it (-id -v 13 -m 16 -t 3 -p 4 -l 32), in hex.
std::string argon2_tool(const std::string& passphrase, const std::string& salt) {
    TempDir dir;
    write_bytes(dir / "pass", as_bytes(passphrase));
    std::string command = "argon2 '" + salt + "' -id -v 13 -m 16 -t 3 -p 4 -l 32 -r < '" + (dir / "pass").string() +
                          "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    char line[256] = {};
    std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

TEST(PassphraseHash, MatchesTheArgon2Tool) {
    struct Case {
        std::string passphrase;
        std::string salt;  // 16 ASCII characters, so the tool takes it as it is
    } cases[] = {
        {"correct horse battery staple", "0123456789abcdef"},
        {"contraseña segura ñandú", "saltsaltsaltsalt"},
        {"x", "AAAAAAAAAAAAAAAA"},  // the tool reads no empty passphrase
    };
    for (const auto& c : cases) {
        Salt16 salt{};
        std::copy(c.salt.begin(), c.salt.end(), salt.begin());
        auto ours = argon2id_hash_32(as_bytes(c.passphrase), salt);
        ASSERT_TRUE(ours);
        EXPECT_EQ(hex_lower(ours->view()), argon2_tool(c.passphrase, c.salt)) << c.passphrase;
    }
}
