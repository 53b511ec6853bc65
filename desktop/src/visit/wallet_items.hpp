// The Wallet's browser items that a visit holds on this computer, the ids the phone gave them,
// the writes waiting for their first acknowledgement, and the taking in of items as they arrive.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wallet/records.hpp"
#include "base/secret.hpp"

namespace orva::desktop {

struct AppState;

/// The Wallet items whose ids the shell keeps, by their fixed names.
enum class WalletItem : std::uint8_t {
    Cookies,
    Bookmarks,
    HostCacheKey,
    Sensitive,
    Theme,
    Display,
    Logins,
    Notes,
    Folders,
    History,
    Session,
    Relay,
};
inline constexpr std::size_t kWalletItemCount = 12;

/// The item's name ("wallet/bookmarks", ...); the host-cache key item has no fixed name (empty).
std::string_view wallet_item_name(WalletItem item);

/// "wallet/home" or "wallet/tabs": the UI's own JSON text, with its id and creation mark.
struct NamedItem {
    std::optional<std::string> text;
    std::optional<std::uint32_t> id;
    std::optional<std::uint64_t> creation;
};

/// What a write routine did with a change it recorded.
enum class WriteRoute : std::uint8_t {
    Sent,    // pushed to the phone over the live session
    Sealed,  // the link is lost: kept in the Outbox and sealed as an egg in the clutch
    Kept,    // the link is lost: kept in the Outbox only (strict mode, a guest visit, or no egg)
};
struct RecordedWrite {
    std::uint64_t sequence = 0;
    WriteRoute route = WriteRoute::Sent;
};

/// The shell's write routine as the item handlers use it.
struct WalletWriter {
    /// Records a put of a whole encoded item (id 0 asks the phone to create it) and enters it
    /// among the writes awaiting acknowledgement. None when nothing was recorded; the routine has
    /// then noted why.
    std::function<std::optional<RecordedWrite>(AppState&, std::uint32_t item_id, std::uint8_t item_class,
                                               std::string_view name, core::ByteView payload)>
        put;
    /// True while a recorded write of the named item awaits the phone's acknowledgement.
    std::function<bool(const AppState&, std::string_view name)> awaiting;
};

/// A writer that records nothing, for a shell without phone sessions.
WalletWriter no_wallet_writer();

/// The items of one visit. Everything here is emptied, and secrets wiped, by `clear_wallet_items`.
struct WalletItems {
    std::array<std::optional<std::uint32_t>, kWalletItemCount> ids{};
    /// The sequence of an id-0 write that waits for the acknowledgement giving the item's id.
    std::array<std::optional<std::uint64_t>, kWalletItemCount> creation{};
    std::map<std::string, NamedItem, std::less<>> named;
    std::vector<core::BookmarkEntry> bookmarks;
    std::vector<core::LoginEntry> logins;
    std::optional<core::LoginEntry> login_offer;
    core::History history;
    bool history_save_due = false;
    std::vector<core::NoteEntry> notes;
    bool notes_shown = false;
    std::optional<std::string> folders_text;
    /// The encoded "wallet/cookies" as last received or written: a capture that encodes to the
    /// same bytes is not written again.
    std::optional<core::SecretBytes> wallet_cookies;
    /// Item ids the phone pushed in this session.
    std::set<std::uint32_t> session_item_ids;
    /// Items fetched by request or written in this session: a pushed copy waits for the Wallet.
    std::set<std::uint32_t> held_item_ids;
    /// The "portable/" key items the phone listed: drive id text to item id.
    std::map<std::string, std::uint32_t, std::less<>> portable_records;

    std::optional<std::uint32_t>& id(WalletItem item) { return ids[static_cast<std::size_t>(item)]; }
    std::optional<std::uint64_t>& creation_of(WalletItem item) { return creation[static_cast<std::size_t>(item)]; }
    const std::optional<std::uint32_t>& id(WalletItem item) const { return ids[static_cast<std::size_t>(item)]; }
    const std::optional<std::uint64_t>& creation_of(WalletItem item) const {
        return creation[static_cast<std::size_t>(item)];
    }
};

/// Empties every list, id and mark of the visit; sign-ins, history and the offer are wiped.
void clear_wallet_items(WalletItems& items);

/// Sets both views' zoom to the stored text size (100 % without display settings) and lays them
/// out again.
void apply_zoom(AppState& state);

/// The phone's acknowledgement of change `sequence` for item `item_id`: the item counts as held
/// in this session, and every creation mark holding the sequence gives way to the id (0, an id
/// never told, keeps it unknown), named items included.
void note_write_acknowledged(WalletItems& items, std::uint64_t sequence, std::uint32_t item_id);

/// The shell's copy of a look name: "orva", "sand", "ember", "banded" or "contrast"; none else.
std::optional<std::string> look_index(std::string_view name);

/// Takes one item the phone sent (`request_id` 0: pushed) into the shell: ids, lists and
/// settings, by the item's name. A record that does not decode changes nothing but the error
/// ring; while a write of the item awaits its acknowledgement the shell's copy is kept.
void apply_arrived_item(AppState& state, std::string_view name, core::ByteView bytes, std::uint32_t request_id,
                        std::uint32_t item_id, std::uint8_t item_class);

}  // namespace orva::desktop
