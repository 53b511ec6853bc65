// The Briefcase as a visit holds it: files the phone pushed or only listed, their thumbnails,
// files whose creation waits for the phone's acknowledgement, and the other items the phone
// lists without sending ("portable/" key items).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "engine/web_view.hpp"

namespace orva::desktop {

struct AppState;

/// Orders secret names by their bytes and finds them by plain text without a copy.
struct NameOrder {
    using is_transparent = void;
    bool operator()(const core::SecretString& a, const core::SecretString& b) const { return a.view() < b.view(); }
    bool operator()(const core::SecretString& a, std::string_view b) const { return a.view() < b; }
    bool operator()(std::string_view a, const core::SecretString& b) const { return a < b.view(); }
};

/// One Briefcase file: its name (the item name after "briefcase/"), its bytes once they are
/// here (none while the phone only listed it), its size and its item id.
struct BriefcaseFile {
    core::SecretString name;
    std::optional<core::SecretBytes> bytes;
    std::uint64_t size = 0;
    std::uint32_t item_id = 0;
};

/// A file the UI page is sending in pieces: its cleaned name, its announced size and the pieces
/// so far.
struct BriefcaseAddition {
    core::SecretString name;
    std::uint64_t size = 0;
    core::SecretBytes buffer;
};

/// A file being read from the phone range by range, for a preview.
struct BriefcaseRead {
    core::SecretBytes buffer;
    std::chrono::steady_clock::time_point started{};
    std::uint64_t size = 0;
    std::uint32_t item_id = 0;
    /// The range request it waits for.
    std::uint32_t request_id = 0;
};

/// A media request waiting for its range from the phone. The range reply is matched by its
/// request id, item id and offset alike, since request ids start again in every session.
struct PendingMediaRequest {
    std::shared_ptr<MediaResponder> responder;
    std::string mime;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint32_t item_id = 0;
    std::uint32_t length = 0;
};

/// The Briefcase of one visit; names and bytes wipe themselves when they go.
struct BriefcaseItems {
    std::vector<BriefcaseFile> files;
    /// The "briefcase-thumb/" items' bytes, by the name of the file they show.
    std::map<core::SecretString, core::SecretBytes, NameOrder> thumbnails;
    std::map<core::SecretString, std::uint32_t, NameOrder> thumbnail_ids;
    /// Files written to the Wallet, by change sequence, until the acknowledgement gives their id.
    std::map<std::uint64_t, BriefcaseFile> pending;
    /// At most one file being added, and one being read.
    std::optional<BriefcaseAddition> adding;
    std::optional<BriefcaseRead> reading;
    /// Media requests waiting for the phone, by range request id; at most 8.
    std::map<std::uint32_t, PendingMediaRequest> range_requests;
    /// Bytes per second of the last completed read from the phone.
    std::optional<double> last_fetch_rate;
};

/// Empties the Briefcase; every name and byte is overwritten with zeros.
void clear_briefcase(BriefcaseItems& briefcase);

/// Takes a pushed or fetched "briefcase/" or "briefcase-thumb/" item in: a file replaces every
/// entry with its item id; a thumbnail is kept and sent to the UI page. False for other names.
bool take_briefcase_item(AppState& state, std::string_view name, core::ByteView bytes, std::uint32_t item_id);

/// An item the phone listed without sending it: a "portable/" key item's id is kept by its
/// drive id, a "briefcase/" file joins the Briefcase without bytes; other names are ignored.
void take_listed_item(AppState& state, std::string_view name, std::uint64_t size, std::uint32_t item_id);

/// The phone removed an item: its Briefcase file goes, with its thumbnail on the page, and so do
/// "portable/" records and the saved-copy key item's id that name it.
void take_gone_item(AppState& state, std::uint32_t item_id);

/// The phone acknowledged change `sequence` of `name`, which now has `item_id`: a file waiting
/// for that change joins the Briefcase, and a thumbnail's id is kept.
void note_briefcase_acknowledged(AppState& state, std::uint64_t sequence, std::uint32_t item_id, std::string_view name);

}  // namespace orva::desktop
