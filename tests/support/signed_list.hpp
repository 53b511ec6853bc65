// Test helper: signed manifests and an installed tracker list in a filters folder.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "crypto/keys.hpp"

namespace orva::test {

/// The base64 Ed25519 signature of the canonical form of `document`.
std::string sign_document(const core::Ed25519SigningKey& key, const nlohmann::json& document);

/// The base64 public key, as a release-key file line holds it.
std::string public_key_line(const core::Ed25519SigningKey& key);

/// A tracker-list manifest for `list` at `version`.
nlohmann::json list_manifest(const std::string& list, const std::string& version);

/// Writes blocklist.txt, manifest.json (indented) and manifest.json.sig into `folder`.
void install_signed_list(const std::filesystem::path& folder, const core::Ed25519SigningKey& key,
                         const std::string& list, const std::string& version);

void write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace orva::test
