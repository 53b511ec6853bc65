// Fixtures of the updater's tests: ZIP archives built with libzip, a release key from a fixed
// seed, and an update feed over HTTPS on loopback with a test CA.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/keys.hpp"
#include "support/https_files.hpp"
#include "support/net.hpp"
#include "update/feed.hpp"
#include "update/install_folder.hpp"

namespace orva::test {

/// One archive entry. `mode` is the Unix mode stored in the upper 16 bits of the external
/// attributes (0: none stored).
struct ZipEntry {
    std::string name;
    std::string data;
    std::uint32_t mode = 0100644;
};

/// The bytes of a ZIP archive holding `entries` in order (names stored as given).
core::Bytes make_zip(const std::vector<ZipEntry>& entries);

/// The entries of a release: the program, the feed file and the release-key file.
std::vector<ZipEntry> release_entries(const std::string& version, const std::string& feed_file,
                                      const std::string& key_line);

/// The release key, the same in every run.
core::Ed25519SigningKey release_key();

/// A feed at "<server>/updates" that serves signed manifests and releases.
class TestFeed {
public:
    TestFeed();
    std::string feed() const { return files.base() + "/updates"; }
    /// The feed file a release carries (the address and the channel).
    std::string feed_file(const std::string& channel = "stable") const;
    std::string key_line() const;
    /// Fetches trust the test CA only and go direct.
    core::FetchSettings fetch() const;

    /// A program manifest for `version` with one artifact at "<feed>/<channel>/orva-<version>.zip".
    nlohmann::json app_manifest(const std::string& version, const core::Bytes& archive,
                                const std::string& channel = "stable") const;
    /// Serves the manifest (and its signature) at "<feed>/<channel>/manifest.json".
    void publish_manifest(const nlohmann::json& manifest, const std::string& channel = "stable");
    /// Serves a release archive of the standard entries and its manifest.
    core::Bytes publish_release(const std::string& version, const std::string& channel = "stable");
    /// Serves a tracker list and its manifest under "<feed>/filters/".
    void publish_list(const std::string& list, const std::string& version);
    /// The path part of a feed address.
    std::string path_of(const std::string& url) const { return url.substr(files.base().size()); }

    TestCa ca;
    HttpsFiles files;
    core::Ed25519SigningKey key;
};

/// An installer layout under `root` running `version` from its version folder, with the feed
/// file and release key there and "current.txt" naming it.
core::InstallLayout make_installed(const std::filesystem::path& root, const std::string& version, const TestFeed& feed);

std::string read_text(const std::filesystem::path& path);
/// Every file and folder under `folder`, relative, sorted.
std::vector<std::string> tree_of(const std::filesystem::path& folder);

}  // namespace orva::test
