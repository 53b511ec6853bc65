// The local copy of Wallet items on this computer ("cache.bin", the Reduced privacy level): the
// file sealed for the current user, the refresh that seals the visit's items into it, the opener
// that hands its items to the shell once the phone has given the cache key, and the copy's steps
// at start-up, when items arrive or go, and at the end of a visit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "ui_text/messages.hpp"

namespace orva::desktop {

struct AppState;

/// The label the file is protected under (18 bytes, used for nothing else).
inline constexpr std::string_view kHostCacheLabel = "orva/cache-file/v1";

/// "cache.bin" in the data folder; none when no data folder is known.
std::optional<std::filesystem::path> host_cache_path();

/// The unprotected bytes of the copy; none when there is no path or protector, the file cannot
/// be read or is not sealed for this user and computer.
std::optional<core::SecretBytes> load_host_cache(AppState& state);

/// Protects the bytes and writes them through the "tmp" sibling; none on success, or one of "the
/// system keyring could not protect the file", "no data folder is known", "could not create the
/// Orva folder", "could not save the copy".
std::optional<ShownValue> save_host_cache(AppState& state, core::ByteView bytes);

/// Overwrites "cache.bin" and its "tmp" sibling with zeros and deletes them; never fails.
void wipe_host_cache_file(const std::optional<std::filesystem::path>& path);

/// Whether the file's metadata can be read.
bool host_cache_file_exists(const std::optional<std::filesystem::path>& path);

/// Seals the visit's allowed items (those the phone gave an id) under the held cache key and
/// passphrase and saves them; none on success, else what went wrong.
std::optional<ShownValue> refresh_host_cache_copy(AppState& state);

/// Opens the copy with the held key and passphrase and hands its items to the session-event
/// handler as pushed items; asks for the passphrase, says it is wrong, or wipes a copy that
/// cannot be used, telling the owner.
void open_host_cache_with_passphrase(AppState& state);

/// At start-up: keeps the copy's header only when the file is sound, not expired and the phone
/// is remembered; otherwise the file is wiped.
void load_host_cache_at_start(AppState& state);

/// The phone sent a "cache/" item: this computer's own key item gives the cache key and opens
/// the copy; another computer's is ignored.
void take_host_cache_key_item(AppState& state, std::string_view name, core::ByteView bytes, std::uint32_t item_id);

/// The phone says item `item_id` is gone: when it is this computer's key item, the key goes and
/// the copy is wiped.
void take_host_cache_key_gone(AppState& state, std::uint32_t item_id);

/// Every pushed item arrived: a copy whose key the phone no longer sent is wiped.
void check_host_cache_key_arrived(AppState& state);

/// The end of a visit: a copy opened or made in this visit is sealed again with the visit's
/// last items; then the visit's key, passphrase and marks are forgotten.
void end_local_copy_visit(AppState& state);

/// Wipes the copy on this computer. With `tell`, the phone is also asked to forget the key item
/// (when its id is known and a session exists) and the owner is told.
void wipe_local_copy(AppState& state, bool tell);

/// A Portable drive's Wallet is open in this visit.
bool portable_wallet_open(const AppState& state);

}  // namespace orva::desktop
