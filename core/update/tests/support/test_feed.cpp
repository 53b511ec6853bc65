/*
 * Produces what the updater's tests download and install. A release goes from release_entries
 * through make_zip into bytes, app_manifest records their size and hash, and publish_manifest
 * signs the result; all of it is handed to the HTTPS server by path. Publishing again replaces
 * what a path served, which is how tests move a feed forward or spoil one file. make_installed
 * writes the matching local side, with the same feed address and key.
 */
#include "support/test_feed.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include <zip.h>

#include "base/text.hpp"
#include "support/process.hpp"
#include "support/signed_list.hpp"

namespace orva::test {

namespace fs = std::filesystem;

core::Bytes make_zip(const std::vector<ZipEntry>& entries) {
    fs::path folder = make_temp_dir();
    fs::path file = folder / "archive.zip";
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& entry : entries) {
        zip_int64_t index;
        if (entry.name.ends_with('/')) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The final 0 leaves the buffer with the caller: libzip neither copies nor frees it
            // and reads it at zip_close, so the entries must stay alive until then.
            zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
            // ZIP_FL_ENC_RAW stores the name bytes without converting them, which the tests with
            // odd paths need. The source passes to the archive only on success, so a failed add
            // has to free it here.
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
            if (index < 0) zip_source_free(source);
        }
        if (index >= 0) {
            // The Unix mode sits in the upper half of the attributes: 0100644 is 0x81A4 and is
            // stored as 0x81A40000. For mode 0 the entry is marked as made on DOS, so a reader has
            // no Unix mode to go by.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             entry.mode == 0 ? ZIP_OPSYS_DOS : ZIP_OPSYS_UNIX, entry.mode << 16);
        }
    }
    // libzip writes the file only now, so it has to be closed before it is read back.
    zip_close(archive);
    std::ifstream in(file, std::ios::binary);
    core::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(folder);
    return bytes;
}

std::vector<ZipEntry> release_entries(const std::string& version, const std::string& feed_file,
                                      const std::string& key_line) {
    return {{"orva", "#!/bin/sh\necho " + version + "\n", 0100755},
            {"orva-feed.txt", feed_file, 0100644},
            {"orva-release.pub", key_line + "\n", 0100644}};
}

core::Ed25519SigningKey release_key() {
    core::Key32 seed;
    // A fixed seed makes the key, and so the key line written into releases, equal in every run.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
    return core::Ed25519SigningKey::from_seed(seed);
}

// The server is built from the CA, which relies on ca being declared before files in the class.
TestFeed::TestFeed() : ca(TestCa::make()), files(ca), key(release_key()) {}

// Address and channel on a line each, ended by CR LF, so the code that reads the file has to cope
// with both characters.
std::string TestFeed::feed_file(const std::string& channel) const { return feed() + "\r\n" + channel + "\r\n"; }

std::string TestFeed::key_line() const { return public_key_line(key); }

core::FetchSettings TestFeed::fetch() const {
    core::FetchSettings settings;
    settings.trust_pem = ca.ca_pem;
    // The limit turns a stalled transfer into a failed test instead of an endless one.
    settings.time_limit = std::chrono::seconds(20);
    return settings;
}

nlohmann::json TestFeed::app_manifest(const std::string& version, const core::Bytes& archive,
                                      const std::string& channel) const {
    // The expiry lies far beyond 1'900'000'000, the time several tests use as now. Under
    // "artifacts" the outer braces make an array and the next ones its single object.
    return {{"product", "orva"},
            {"channel", channel},
            {"version", version},
            {"expires_at", 4'000'000'000LL},
            {"artifacts",
             {{{"platform", "linux-x86_64"},
               {"url", feed() + "/" + channel + "/orva-" + version + ".zip"},
               {"sha256", core::hex_lower(core::sha256(archive))},
               {"size", archive.size()}}}}};
}

void TestFeed::publish_manifest(const nlohmann::json& manifest, const std::string& channel) {
    files.put("/updates/" + channel + "/manifest.json", manifest.dump(2));
    // Signed from the JSON value, not from the indented text served above; publish_list signs the
    // same way but serves compact text.
    files.put("/updates/" + channel + "/manifest.json.sig", sign_document(key, manifest) + "\n");
}

core::Bytes TestFeed::publish_release(const std::string& version, const std::string& channel) {
    auto archive = make_zip(release_entries(version, feed_file(channel), key_line()));
    auto manifest = app_manifest(version, archive, channel);
    // path_of cuts the server address off, so the archive is served at the very URL the manifest
    // names, such as "/updates/stable/orva-1.1.0.zip".
    files.put(path_of(manifest["artifacts"][0]["url"]), std::string(core::as_text(archive)));
    publish_manifest(manifest, channel);
    return archive;
}

void TestFeed::publish_list(const std::string& list, const std::string& version) {
    auto manifest = list_manifest(list, version);
    // The expiry and URL are set before sign_document runs; a change after it would no longer
    // match the signature.
    manifest["expires_at"] = 4'000'000'000LL;
    manifest["artifacts"][0]["url"] = feed() + "/filters/blocklist-" + version + ".txt";
    files.put("/updates/filters/blocklist-" + version + ".txt", list);
    files.put("/updates/filters/manifest.json", manifest.dump());
    files.put("/updates/filters/manifest.json.sig", sign_document(key, manifest));
}

// Writes no "previous.txt", so the root looks like a first install with nothing to go back to.
core::InstallLayout make_installed(const fs::path& root, const std::string& version, const TestFeed& feed) {
    fs::path folder = root / "versions" / version;
    fs::create_directories(folder);
    write_text_file(folder / "orva", "#!/bin/sh\n");
    fs::permissions(folder / "orva", fs::perms(0755));
    write_text_file(folder / "orva-feed.txt", feed.feed_file());
    write_text_file(folder / "orva-release.pub", feed.key_line() + "\n");
    write_text_file(root / "current.txt", version);
    return {root, version, folder, core::LayoutKind::Installer};
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code ends the loop instead of throwing, so a folder that does not exist gives an
    // empty list.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        names.push_back(fs::relative(it->path(), folder).string() + (it->is_directory() ? "/" : ""));
    }
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace orva::test
