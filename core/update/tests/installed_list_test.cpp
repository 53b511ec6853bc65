/*
 * Checks the loading of a block list that is already installed, together with the version format
 * and the wording of update errors. A folder holds manifest.json, its signature manifest.json.sig
 * and blocklist.txt. Loading verifies the signature, applies the rules for a list manifest and
 * compares the list with what the manifest states. The fixture writes these files with its own
 * key, and the tests then damage or replace one of them.
 */
#include "update/installed_list.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/signed_list.hpp"

using namespace orva::core;
using orva::test::write_text_file;

namespace {

// Gives each test its own folder and a fresh key that the loader trusts.
class InstalledListTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = orva::test::make_temp_dir(); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    Result<std::optional<InstalledList>> load() { return load_installed_list(folder_, keys_); }
    std::string error() {
        auto result = load();
        return result ? "loaded" : write_update_error(result.error());
    }
    // Signs whatever manifest it is given and leaves blocklist.txt alone, so a test can pair a
    // correctly signed manifest with any list.
    void write_manifest(const nlohmann::json& manifest) {
        write_text_file(folder_ / "manifest.json", manifest.dump());
        write_text_file(folder_ / "manifest.json.sig", orva::test::sign_document(key_, manifest));
    }

    std::filesystem::path folder_;
    // Members are initialised in the order they are declared, and keys_ is built from this key, so
    // it has to stay above keys_.
    Ed25519SigningKey key_ = Ed25519SigningKey::generate();
    std::vector<std::string> keys_{orva::test::public_key_line(key_)};
};

}  // namespace

TEST(VersionText, Forms) {
    EXPECT_TRUE(is_version_text("0.0.0"));
    EXPECT_TRUE(is_version_text("123456789.1.22"));
    for (std::string_view bad : {"1.2", "1.2.3.4", "1..3", "1.2.a", "1234567890.0.0", "+1.2.3", "", "1.2.3."}) {
        EXPECT_FALSE(is_version_text(bad)) << bad;
    }
}

TEST_F(InstalledListTest, LoadsAVerifiedList) {
    orva::test::install_signed_list(folder_, key_, "||a.example^\n", "3.0.0");
    auto loaded = load().value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->manifest.version, "3.0.0");
    EXPECT_EQ(as_text(loaded->list), "||a.example^\n");
}

// A missing manifest means that no list is installed, which is an empty success and not an error.
TEST_F(InstalledListTest, NoneWithoutAManifest) { EXPECT_EQ(load().value(), std::nullopt); }

TEST_F(InstalledListTest, FileErrors) {
    orva::test::install_signed_list(folder_, key_, "||a.example^\n", "3.0.0");
    // Once a manifest is present, a missing signature is an error; it does not count as "nothing
    // installed".
    std::filesystem::remove(folder_ / "manifest.json.sig");
    EXPECT_EQ(error(), "file error: No such file or directory");
    std::filesystem::create_directory(folder_ / "manifest.json.sig");
    EXPECT_EQ(error(), "file error: Is a directory");
    // The directory has to go first, or the signature file could not be written under the same
    // name.
    std::filesystem::remove(folder_ / "manifest.json.sig");
    orva::test::install_signed_list(folder_, key_, "||a.example^\n", "3.0.0");
    std::filesystem::remove(folder_ / "blocklist.txt");
    EXPECT_TRUE(error().starts_with("file error: ")) << error();
    // This is one byte over 1 MiB (1,048,576). The size is refused before the content is parsed,
    // as the spaces alone would not be valid JSON.
    write_text_file(folder_ / "manifest.json", std::string(1'048'577, ' '));
    EXPECT_EQ(error(), "manifest too large");
}

TEST_F(InstalledListTest, ListMustMatchItsManifest) {
    std::string list = "||a.example^\n";
    orva::test::install_signed_list(folder_, key_, list, "3.0.0");
    // This list has the same length as the signed one, so comparing sizes would miss the change
    // and the digest has to catch it.
    write_text_file(folder_ / "blocklist.txt", "||b.example^\n");
    EXPECT_EQ(error(), "the installed list does not match its signed manifest");
    write_text_file(folder_ / "blocklist.txt", list + "\n");
    EXPECT_EQ(error(), "the installed list does not match its signed manifest");
    // An upper-case digest in the manifest is accepted.
    auto manifest = orva::test::list_manifest(list, "3.0.0");
    std::string digest = manifest["artifacts"][0]["sha256"];
    // The cast matters because toupper is undefined for negative char values other than EOF.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    manifest["artifacts"][0]["sha256"] = digest;
    write_manifest(manifest);
    write_text_file(folder_ / "blocklist.txt", list);
    EXPECT_EQ(error(), "loaded");
}

TEST_F(InstalledListTest, ListManifestRules) {
    std::string list = "||a.example^\n";
    write_text_file(folder_ / "blocklist.txt", list);
    auto manifest = orva::test::list_manifest(list, "3.0.0");
    // Each edited manifest is signed again before loading, so the refusals come from the list
    // rules and not from the signature.
    manifest["product"] = "orva";
    write_manifest(manifest);
    EXPECT_EQ(error(), "manifest is for a different product or channel");
    manifest = orva::test::list_manifest(list, "3.0");
    write_manifest(manifest);
    EXPECT_EQ(error(), "bad version in manifest");
    manifest = orva::test::list_manifest(list, "3.0.0");
    manifest["artifacts"][0]["platform"] = "linux-x86_64";
    write_manifest(manifest);
    EXPECT_EQ(error(), "no list in manifest");
    // An expired list stays usable once installed.
    manifest = orva::test::list_manifest(list, "3.0.0");
    // A value below zero lies before any present time, so the load succeeds only because expiry is
    // not applied here.
    manifest["expires_at"] = -100;
    write_manifest(manifest);
    EXPECT_EQ(error(), "loaded");
    // Signature problems pass through.
    write_text_file(folder_ / "manifest.json.sig", "AAAA");
    EXPECT_EQ(error(), "manifest signature is malformed");
}

TEST(UpdateError, TheMessageOfEachKind) {
    EXPECT_EQ(write_update_error(CoreError::rejected("manifest too large")), "manifest too large");
    EXPECT_EQ(write_update_error(CoreError::io(EACCES)), "file error: Permission denied");
    // Without an errno value there is no system text to show, so a general message takes its
    // place.
    EXPECT_EQ(write_update_error(CoreError::io()), "file error: I/O failure (network or storage)");
    EXPECT_EQ(write_update_error(CoreError::format()), "malformed input");
}
