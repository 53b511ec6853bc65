/*
 * Keeps the visit's Briefcase in step with what the phone reports. The prefix of an item's name
 * decides which collection it joins, and the item id ties later reports to the same entry. A
 * listed file enters without bytes, a delivered one takes its place with them, and a removal takes
 * it out again. Files written from this side wait under their change sequence until the
 * acknowledgement brings their id.
 */
#include "visit/briefcase_items.hpp"

#include <algorithm>

#include "app/state.hpp"
#include "app/state_push.hpp"
#include "app/script_json.hpp"
#include "base/base64.hpp"
#include "visit/host_cache_copy.hpp"

namespace orva::desktop {

namespace {

// The closing slash keeps the prefixes apart: "briefcase-thumb/a" has '-' where this one needs
// '/', so the order in which they are tested does not matter.
constexpr std::string_view kFilePrefix = "briefcase/";
constexpr std::string_view kThumbPrefix = "briefcase-thumb/";
constexpr std::string_view kPortablePrefix = "portable/";

/// Runs a script that carries a file's name (and perhaps its picture), then wipes the text.
void eval_and_wipe(AppState& state, std::string script) {
    // The script is a parameter by value, so the wipe clears the buffer this function owns.
    ui_eval(state, script);
    core::wipe(script);
}

void send_thumbnail(AppState& state, std::string_view file, core::ByteView bytes) {
    // The address holds the whole picture in base64 and the script gets its own copy of it, so
    // each is wiped separately.
    std::string address = "data:image/jpeg;base64," + core::base64_encode(bytes);
    eval_and_wipe(state, "orva.thumb(" + json_string(file) + "," + json_string(address) + ")");
    core::wipe(address);
}

void keep_thumbnail(BriefcaseItems& briefcase, std::string_view file, core::ByteView bytes) {
    // The search works on the plain view through NameOrder; a SecretString key is built only for a
    // name that is new.
    if (auto found = briefcase.thumbnails.find(file); found != briefcase.thumbnails.end())
        found->second = core::to_secret(bytes);  // the older bytes wipe themselves
    else
        briefcase.thumbnails.emplace(core::SecretString(file), core::to_secret(bytes));
}

void keep_thumbnail_id(BriefcaseItems& briefcase, std::string_view file, std::uint32_t item_id) {
    if (auto found = briefcase.thumbnail_ids.find(file); found != briefcase.thumbnail_ids.end())
        found->second = item_id;
    else
        briefcase.thumbnail_ids.emplace(core::SecretString(file), item_id);
}

/// Puts the file at the end of the list in place of every entry with its item id.
void replace_file(BriefcaseItems& briefcase, BriefcaseFile file) {
    // Entries are matched by id, not by name: two files with one name and different ids both stay.
    std::erase_if(briefcase.files, [&](const BriefcaseFile& f) { return f.item_id == file.item_id; });
    briefcase.files.push_back(std::move(file));
}

}  // namespace

void clear_briefcase(BriefcaseItems& briefcase) {
    // Changes awaiting acknowledgement, a half-sent file, a running read and the waiting media
    // requests go as well.
    briefcase = BriefcaseItems{};  // the secret types wipe themselves
}

bool take_briefcase_item(AppState& state, std::string_view name, core::ByteView bytes, std::uint32_t item_id) {
    auto& briefcase = state.visit.briefcase;
    if (name.starts_with(kThumbPrefix)) {
        auto file = name.substr(kThumbPrefix.size());
        keep_thumbnail_id(briefcase, file, item_id);
        send_thumbnail(state, file, bytes);
        keep_thumbnail(briefcase, file, bytes);
        return true;
    }
    if (name.starts_with(kFilePrefix)) {
        // The size comes from the bytes themselves and replaces the one given when the file was
        // only listed.
        replace_file(briefcase, BriefcaseFile{core::SecretString(name.substr(kFilePrefix.size())),
                                              core::to_secret(bytes), bytes.size(), item_id});
        return true;
    }
    return false;
}

void take_listed_item(AppState& state, std::string_view name, std::uint64_t size, std::uint32_t item_id) {
    if (name.starts_with(kPortablePrefix)) {
        state.visit.items.portable_records[std::string(name.substr(kPortablePrefix.size()))] = item_id;
    } else if (name.starts_with(kFilePrefix)) {
        // Listing a file again also replaces an entry that already had its bytes, leaving one
        // without them.
        replace_file(state.visit.briefcase,
                     BriefcaseFile{core::SecretString(name.substr(kFilePrefix.size())), std::nullopt, size, item_id});
    }
}

void take_gone_item(AppState& state, std::uint32_t item_id) {
    auto& files = state.visit.briefcase.files;
    auto found = std::ranges::find(files, item_id, &BriefcaseFile::item_id);
    if (found != files.end()) {
        // Moved out before the erase, because the name is still needed to find the thumbnail and
        // to clear it on the page.
        BriefcaseFile file = std::move(*found);
        files.erase(found);
        if (auto thumb = state.visit.briefcase.thumbnails.find(file.name.view());
            thumb != state.visit.briefcase.thumbnails.end())
            state.visit.briefcase.thumbnails.erase(thumb);
        eval_and_wipe(state, "orva.thumb(" + json_string(file.name.view()) + ",'')");
        push_state(state);
    }
    // Done even when no file matched, since the id may belong to a key item instead.
    std::erase_if(state.visit.items.portable_records, [&](const auto& record) { return record.second == item_id; });
    take_host_cache_key_gone(state, item_id);
}

void note_briefcase_acknowledged(AppState& state, std::uint64_t sequence, std::uint32_t item_id,
                                 std::string_view name) {
    auto& briefcase = state.visit.briefcase;
    // extract gives an empty handle for an unknown sequence, so a repeated acknowledgement adds
    // nothing. The id is set before replace_file, which compares ids.
    if (auto pending = briefcase.pending.extract(sequence)) {
        pending.mapped().item_id = item_id;
        replace_file(briefcase, std::move(pending.mapped()));
        push_state(state);
    }
    if (name.starts_with(kThumbPrefix)) keep_thumbnail_id(briefcase, name.substr(kThumbPrefix.size()), item_id);
}

}  // namespace orva::desktop
