/*
 * Makes signed tracker lists on disk for tests, with a key the test supplies. The manifest takes
 * its size and SHA-256 from the list text itself, so the two agree. The signature covers the
 * manifest's canonical form, not the bytes of the manifest file.
 */
#include "support/signed_list.hpp"

#include <fstream>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "update/canonical_json.hpp"

namespace orva::test {

std::string sign_document(const core::Ed25519SigningKey& key, const nlohmann::json& document) {
    core::Bytes canonical;
    (void)core::write_canonical_json(document, canonical);
    auto signature = key.sign(canonical);
    return core::base64_encode(signature);
}

std::string public_key_line(const core::Ed25519SigningKey& key) { return core::base64_encode(key.public_key); }

nlohmann::json list_manifest(const std::string& list, const std::string& version) {
    return {{"product", "orva-filters"},
            {"channel", "filters"},
            {"version", version},
            {"expires_at", 1},
            {"artifacts",
             {{{"platform", "any"},
               {"url", "https://feed.test/filters/blocklist.txt"},
               {"sha256", core::hex_lower(core::sha256(core::as_bytes(list)))},
               {"size", list.size()}}}}};
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
    // Binary mode keeps line ends as given, so the file's bytes match the size and hash in the
    // manifest.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void install_signed_list(const std::filesystem::path& folder, const core::Ed25519SigningKey& key,
                         const std::string& list, const std::string& version) {
    std::filesystem::create_directories(folder);
    auto manifest = list_manifest(list, version);
    write_text_file(folder / "blocklist.txt", list);
    write_text_file(folder / "manifest.json", manifest.dump(2) + "\n");
    // The signed bytes differ from the indented file, so a reader must rebuild the canonical form,
    // and drop the line end after the base64 text.
    write_text_file(folder / "manifest.json.sig", sign_document(key, manifest) + "\r\n");
}

}  // namespace orva::test
