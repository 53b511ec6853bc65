// The Portable workers: making a drive (its header, its Vault and the copied Wallet items) and
// unlocking one with its passphrase, each on a thread of its own that posts one event, and the
// worker that reaches the in-process service serving an opened drive over the local pipe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/events.hpp"
#include "base/file_ops.hpp"
#include "base/secret.hpp"
#include "phone/host_service.hpp"
#include "phone/phone_connect.hpp"
#include "visit/sensitive_sites.hpp"

namespace orva::desktop {

/// One Wallet item copied onto a new drive: its fixed name, its class and its encoded record.
struct PortableItem {
    std::string name;
    std::uint8_t item_class = 0;
    core::SecretBytes data;
};

/// What the make worker is handed; it owns all of it.
struct PortableMakeJob {
    UserEventSender events;
    /// Empty: the drive gets no passphrase slot.
    core::SecretString passphrase;
    std::filesystem::path drive;
    std::vector<PortableItem> items;
    /// Present when the phone is to open the drive.
    std::optional<core::Key32> phone_key;
    core::FileOps* files = &core::posix_file_ops();
};

struct PortableOpenJob {
    UserEventSender events;
    std::filesystem::path drive;
    core::SecretString passphrase;
    core::FileOps* files = &core::posix_file_ops();
};

/// Makes the drive and copies the items into its Vault (ids 1, 2, ... in list order, one save),
/// then posts `PortableMade`. A make that fails leaves no trace of itself on the drive: what it
/// created (the "OrvaPortable" folder when it was not there before, else its header and Vault)
/// is removed, so that the owner can simply try again.
void portable_make_thread(PortableMakeJob job);

/// Unlocks the drive with its passphrase and posts `PortableOpened`.
void portable_open_thread(PortableOpenJob job);

/// The "wallet/sensitive" record of the shared list, encoded under its lock; none when the lock
/// or the encoding fails.
std::optional<core::SecretBytes> encode_sensitive_sites_locked(SensitiveSiteState& sites);

/// Appends the item at the end of the list.
void portable_items_push(std::vector<PortableItem>& items, PortableItem item);

/// Reaches the service serving an opened drive over the in-process pipe and starts the session
/// as with a phone, reporting with `SessionReady` or `ConnectFailed` under the attempt's
/// generation. The attempt carries no pinned key: the drive's service has a key of its own.
void portable_session_thread(core::CarryOnService service, ConnectAttempt attempt);

}  // namespace orva::desktop
