/*
 * Carries out the briefcase commands: previews, additions, deletions and the saving of the folders
 * text. An addition spans several commands that share `briefcase.adding`: the first checks name
 * and size, the next append base64 pieces, and the last cleans the file, picks a free name and
 * writes it. A written file waits in `pending` under the sequence number of its write. A preview
 * streams audio and video, uses bytes already held, or starts a read, and show_preview turns a
 * file's bytes into what the page shows.
 */
#include "commands/briefcase_commands.hpp"

#include <algorithm>
#include <limits>

#include "app/script_json.hpp"
#include "app/state_push.hpp"
#include "base/base64.hpp"
#include "base/numbers.hpp"
#include "base/text.hpp"
#include "commands/page_commands.hpp"
#include "commands/wallet_commands.hpp"
#include "share/media_cleaner.hpp"
#include "visit/briefcase_reads.hpp"
#include "visit/file_names.hpp"
#include "visit/media_ranges.hpp"
#include "visit/media_requests.hpp"
#include "visit/wallet_writes.hpp"
#include "visit/wallet_from_phone.hpp"

namespace orva::desktop {

namespace {

constexpr std::uint8_t kFileClass = 5;
constexpr std::uint8_t kThumbClass = 4;
constexpr std::uint8_t kFoldersClass = 2;
// 512 KiB. A picture must be larger than this before its thumbnail may stand in for it.
constexpr std::uint64_t kLowResolutionAbove = 524'288;
// Compared with last_fetch_rate; a rate below it, or no rate yet, counts as slow.
constexpr double kSlowLink = 2'097'152;
constexpr std::uint64_t kNameAttempts = 999;

// White space around the number is accepted. The limit given to read_decimal makes the narrowing
// cast lossless.
std::optional<std::uint32_t> read_item_id(std::string_view text) {
    auto id = core::read_decimal(core::trim_white_space(text), std::numeric_limits<std::uint32_t>::max());
    if (!id) return std::nullopt;
    return static_cast<std::uint32_t>(*id);
}

// The pointer leads into the list itself, so it must not be kept across a change of `files`.
BriefcaseFile* find_file(AppState& state, std::uint32_t item_id) {
    auto& files = state.visit.briefcase.files;
    auto found = std::ranges::find(files, item_id, &BriefcaseFile::item_id);
    return found == files.end() ? nullptr : &*found;
}

/// Runs a script that carries the owner's file data, then wipes the text.
void eval_and_wipe(AppState& state, std::string script) {
    ui_eval(state, script);
    // The script is taken by value, so a caller's temporary moves in and the text wiped here is
    // the one that ran.
    core::wipe(script);
}

// Pending files count as well; otherwise two files added in quick succession could be written
// under one name.
bool name_taken(const BriefcaseItems& briefcase, std::string_view name) {
    return std::ranges::any_of(briefcase.files, [&](const BriefcaseFile& f) { return f.name.view() == name; }) ||
           std::ranges::any_of(briefcase.pending, [&](const auto& p) { return p.second.name.view() == name; });
}

/// The name itself or the first free numbered one; none when all of them are taken.
std::optional<std::string> free_name(const BriefcaseItems& briefcase, std::string_view name) {
    // The plain name is the first try, so numbers start at 2: "a.txt", "a (2).txt" and so on up to
    // "a (999).txt".
    for (std::uint64_t n = 1; n <= kNameAttempts; ++n) {
        auto candidate = n == 1 ? std::string(name) : numbered_file_name(name, n);
        if (!name_taken(briefcase, candidate)) return candidate;
    }
    return std::nullopt;
}

/// Cleans and stores the thumbnail of a stored file; any failure drops it silently.
void add_thumbnail(AppState& state, std::string_view stored, std::string_view thumbnail) {
    auto decoded = core::base64_decode(thumbnail);
    if (!decoded) return;
    // The decoder returns ordinary bytes, so they are taken over into SecretBytes and the first
    // buffer is wiped. Empty input gets this far and is dropped by the size test below.
    core::SecretBytes bytes = core::to_secret(*decoded);
    core::wipe(*decoded);
    if (bytes.empty() || bytes.size() > kMaxThumbnail) return;
    auto cleaned = core::clean_media(bytes);
    // FF D8 is the start of a JPEG. The result is announced as image/jpeg below, so any other
    // format is dropped.
    if (!cleaned || cleaned->bytes.size() < 2 || cleaned->bytes[0] != 0xFF || cleaned->bytes[1] != 0xD8) return;
    auto name = "briefcase-thumb/" + std::string(stored);
    if (!state.wallet_writer.put || !state.wallet_writer.put(state, 0, kThumbClass, name, cleaned->bytes)) return;
    // Built while `cleaned` still owns the bytes; they are moved into the thumbnail list further
    // down.
    std::string address = "data:image/jpeg;base64," + core::base64_encode(cleaned->bytes);
    eval_and_wipe(state, "orva.thumb(" + json_string(stored) + "," + json_string(address) + ")");
    core::wipe(address);
    auto& thumbnails = state.visit.briefcase.thumbnails;
    // emplace leaves an existing entry as it is, so a thumbnail already held under this name is
    // replaced by assignment.
    if (auto found = thumbnails.find(stored); found != thumbnails.end())
        found->second = std::move(cleaned->bytes);
    else
        thumbnails.emplace(core::SecretString(stored), std::move(cleaned->bytes));
}

/// The preview's data of a file of this kind: base64 for office files, the text (invalid
/// sequences as U+FFFD) for text, a data address for pictures, nothing for the rest.
std::string preview_data(const MediaKind& kind, core::ByteView bytes) {
    if (kind.kind == "office") return core::base64_encode(bytes);
    if (kind.kind == "img") return "data:" + std::string(kind.mime) + ";base64," + core::base64_encode(bytes);
    if (kind.kind != "text") return {};
    std::string text;
    auto view = core::as_text(bytes);
    for (std::size_t at = 0; at < view.size();) {
        auto ch = core::decode_utf8_char(view, at);
        text.append(ch.valid ? view.substr(at, ch.length) : std::string_view("\xEF\xBF\xBD"));
        at += ch.length;
    }
    return text;
}

void send_preview(AppState& state, std::string_view name, std::string_view kind, std::string_view data) {
    // Turned on before the script runs, so that the content does not appear while the window can
    // still be captured.
    set_capture_blocking(state, true);
    eval_and_wipe(state, "orva.preview({\"n\":" + json_string(name) + ",\"k\":" + json_string(kind) +
                             ",\"d\":" + json_string(data) + "})");
}

/// Audio and video play from the media address, range by range: they are never read whole.
void preview_stream(AppState& state, const BriefcaseFile& file, std::string_view kind) {
    send_preview(state, file.name.view(), kind, media_address(state, file.item_id));
}

}  // namespace

// The file is looked up again by its id, so bytes that belong to an entry no longer in the list
// are not shown.
void show_preview(AppState& state, std::uint32_t item_id, core::ByteView bytes) {
    auto* file = find_file(state, item_id);
    if (!file) return;
    auto kind = media_kind_and_type(file->name.view());
    auto data = preview_data(kind, bytes);
    send_preview(state, file->name.view(), kind.kind, data);
    // send_preview wipes only the script it builds; this text is a separate copy of the contents.
    core::wipe(data);
}

// Chooses the cheapest source that will do: the media address for audio and video, bytes already
// held, no bytes where none are needed, and last a read from the phone. In that last case nothing
// but a toast is shown when this returns.
void open_briefcase_file(AppState& state, std::string_view argument) {
    auto id = read_item_id(argument);
    auto* file = id ? find_file(state, *id) : nullptr;
    if (!file) return;
    auto kind = media_kind_and_type(file->name.view());
    // Tested before anything is read. A file of exactly kMaxPreview bytes is still shown, and
    // streamed kinds are not held to this limit.
    if ((kind.kind == "office" || kind.kind == "text" || kind.kind == "img") && file->size > kMaxPreview) {
        ui_toast(state, UiText::briefcase_too_large_preview);
        return;
    }
    if (is_streamed_kind(kind.kind)) return preview_stream(state, *file, kind.kind);
    if (file->bytes) {
        // show_preview receives only a view of the bytes, so the copy keeps them in place even if
        // the list entry changes meanwhile.
        core::SecretBytes copy = *file->bytes;
        show_preview(state, *id, copy);
        return;
    }
    // Nothing to ask the phone for: an empty file, or a kind the preview shows without its bytes.
    if (kind.kind == "none" || file->size == 0) return show_preview(state, *id, {});
    if (!start_file_read(state, *file)) {
        ui_toast(state, UiText::briefcase_no_session);
        return;
    }
    ui_toast(state, UiText::briefcase_reading);
}

// Works like open_briefcase_file except that a large picture on a slow link may be shown by its
// thumbnail first.
void preview_briefcase_file(AppState& state, std::string_view argument) {
    auto id = read_item_id(argument);
    auto* file = id ? find_file(state, *id) : nullptr;
    if (!file) return;
    auto kind = media_kind_and_type(file->name.view());
    if (kind.kind == "img") {
        if (file->size > kMaxPreview) {
            ui_toast(state, UiText::briefcase_too_large_preview);
            return;
        }
        const auto& rate = state.visit.briefcase.last_fetch_rate;
        auto thumb = state.visit.briefcase.thumbnails.find(file->name.view());
        // A picture of 600,000 bytes that is not held yet, with a last rate of 1,000,000, is over
        // the size mark and under the rate mark, so its thumbnail is shown. Without a stored
        // thumbnail the full picture is opened.
        if (file->size > kLowResolutionAbove && !file->bytes && (!rate || *rate < kSlowLink) &&
            thumb != state.visit.briefcase.thumbnails.end()) {
            set_capture_blocking(state, true);
            std::string address = "data:image/jpeg;base64," + core::base64_encode(thumb->second);
            eval_and_wipe(state, "orva.preview({\"n\":" + json_string(file->name.view()) + ",\"k\":\"img\",\"d\":" +
                                     json_string(address) + ",\"low\":" + std::to_string(file->item_id) +
                                     ",\"size\":" + std::to_string(file->size) + "})");
            core::wipe(address);
            return;
        }
    } else if (is_streamed_kind(kind.kind)) {
        return preview_stream(state, *file, kind.kind);
    } else if ((kind.kind == "text" || kind.kind == "office") && file->size > kMaxPreview) {
        ui_toast(state, UiText::briefcase_too_large_preview);
        return;
    }
    // The file is looked up and measured again there, since that function is also reached
    // directly.
    open_briefcase_file(state, argument);
}

void command_brief_add(AppState& state, const std::string& argument, LoopControl&) {
    // An unfinished addition is dropped even when the new one is refused further down, so pieces
    // of two files cannot mix.
    state.visit.briefcase.adding.reset();  // its buffer wipes itself
    if (!wallet_from_phone(state)) {
        ui_toast(state, UiText::briefcase_wallet_closed);
        return;
    }
    // The argument is the size, a line feed and the name, as in "1200\nphoto.jpg". Without a line
    // feed, or with an unreadable size, the command is ignored.
    auto newline = argument.find('\n');
    if (newline == std::string::npos) return;
    auto size = core::read_decimal(std::string_view(argument).substr(0, newline),
                                   std::numeric_limits<std::uint64_t>::max());
    if (!size) return;
    // One Wallet write carries the whole file, so nothing larger could ever be stored: it is
    // refused before a byte of it is sent.
    if (*size > kMaxBriefcaseFile) {
        ui_toast(state, UiText::briefcase_too_large);
        return;
    }
    auto name = clean_file_name(std::string_view(argument).substr(newline + 1));
    if (!name) {
        ui_toast(state, UiText::briefcase_bad_name);
        return;
    }
    BriefcaseAddition adding{core::SecretString(*name), *size, {}};
    // Reserved after the limit check, so an announced size cannot ask for more than
    // kMaxBriefcaseFile. Later pieces fit without a reallocation that would leave old copies
    // behind.
    adding.buffer.reserve(*size);
    state.visit.briefcase.adding = std::move(adding);
}

void command_brief_add_data(AppState& state, const std::string& argument, LoopControl&) {
    auto& adding = state.visit.briefcase.adding;
    // After a failed piece the addition is gone, so the pieces still on their way are ignored and
    // the toast appears once.
    if (!adding) return;
    auto piece = core::base64_decode(argument);
    // The buffer is never larger than the announced size, so the subtraction cannot wrap. With 10
    // announced and 8 held, a piece of 3 bytes is over the remaining 2 and ends the addition.
    if (!piece || piece->size() > adding->size - adding->buffer.size()) {
        if (piece) core::wipe(*piece);
        adding.reset();
        ui_toast(state, UiText::briefcase_unreadable);
        return;
    }
    adding->buffer.insert(adding->buffer.end(), piece->begin(), piece->end());
    core::wipe(*piece);
}

// The argument is the file's thumbnail in base64; it may be empty.
void command_brief_add_end(AppState& state, const std::string& argument, LoopControl&) {
    auto& briefcase = state.visit.briefcase;
    if (!briefcase.adding) return;
    // Moved out and reset first, so each return below also ends the addition.
    auto adding = std::move(*briefcase.adding);
    briefcase.adding.reset();
    // Pieces can only fall short here, since too many bytes were refused on arrival. A missing
    // session gives the same message.
    if (adding.buffer.size() != adding.size || !state.visit.session) {
        ui_toast(state, UiText::briefcase_unreadable);
        return;
    }
    auto cleaned = core::clean_media(adding.buffer);
    // The uncleaned bytes are released at once; from here on only the cleaned ones are used.
    adding.buffer = core::SecretBytes{};
    if (!cleaned) {
        ui_toast(state, {UiText::briefcase_not_cleaned, {std::string(adding.name.view())}});
        return;
    }
    auto stored = free_name(briefcase, adding.name.view());
    if (!stored) {
        // Every numbered name is taken: the file is not stored over one of them.
        ui_toast(state, {UiText::briefcase_not_added, {std::string(adding.name.view())}});
        return;
    }
    auto recorded = state.wallet_writer.put
                        ? state.wallet_writer.put(state, 0, kFileClass, "briefcase/" + *stored, cleaned->bytes)
                        : std::nullopt;
    if (!recorded) {
        ui_toast(state, {UiText::briefcase_not_added, {*stored}});
        return;
    }
    // Follows the accepted write, so a refused file leaves no thumbnail behind, and uses the final
    // name so that both are found under the same one.
    add_thumbnail(state, *stored, argument);
    // The size is that of the cleaned bytes, which may differ from the announced one. From here
    // the entry also keeps its name from being given out again.
    briefcase.pending[recorded->sequence] = BriefcaseFile{core::SecretString(*stored), std::nullopt,
                                                          cleaned->bytes.size(), 0};
    ui_toast(state,
             {cleaned->unchanged ? UiText::briefcase_added_unchanged : UiText::briefcase_added_cleaned, {*stored}});
    core::wipe(*stored);
}

void command_brief_add_cancel(AppState& state, const std::string&, LoopControl&) {
    state.visit.briefcase.adding.reset();
}

void command_brief_delete(AppState& state, const std::string& argument, LoopControl&) {
    if (!wallet_from_phone(state)) {
        ui_toast(state, UiText::briefcase_wallet_closed);
        return;
    }
    auto& briefcase = state.visit.briefcase;
    std::size_t deleted = 0;
    // One id per line. For "7\n9" the ends are 1 and 3, then start becomes 4, which is past the
    // size of 3, and the loop stops. An empty argument makes one pass that finds nothing.
    for (std::size_t start = 0; start <= argument.size();) {
        auto end = std::min(argument.find('\n', start), argument.size());
        auto id = read_item_id(std::string_view(argument).substr(start, end - start));
        // Advanced before the skip below, or an unreadable line would be read forever.
        start = end + 1;
        auto found = id ? std::ranges::find(briefcase.files, *id, &BriefcaseFile::item_id) : briefcase.files.end();
        // Unknown and unreadable ids are passed over, and so is a repeated one, whose file is
        // already gone from the list.
        if (found == briefcase.files.end()) continue;
        // Moved out before the erase, because the id and the name are still needed for the
        // deletions that follow.
        BriefcaseFile file = std::move(*found);
        briefcase.files.erase(found);
        std::string name(file.name.view());
        if (state.visit.session) wallet_delete(state, file.item_id, "briefcase/" + name);
        if (auto thumb_id = briefcase.thumbnail_ids.find(name); thumb_id != briefcase.thumbnail_ids.end()) {
            // The id is copied first, since erasing the entry makes the iterator invalid.
            auto thumb_item = thumb_id->second;
            briefcase.thumbnail_ids.erase(thumb_id);
            if (state.visit.session) wallet_delete(state, thumb_item, "briefcase-thumb/" + name);
        }
        if (auto thumb = briefcase.thumbnails.find(name); thumb != briefcase.thumbnails.end())
            briefcase.thumbnails.erase(thumb);
        eval_and_wipe(state, "orva.thumb(" + json_string(name) + ",'')");
        core::wipe(name);
        deleted += 1;
    }
    // Pushed once after the loop, however many files went. When none was deleted there is no
    // toast.
    push_state(state);
    if (deleted == 1)
        ui_toast(state, UiText::briefcase_deleted_one);
    else if (deleted > 1)
        ui_toast(state, {UiText::briefcase_deleted_many, {std::to_string(deleted)}});
}

void command_brief_folders(AppState& state, const std::string& argument, LoopControl&) {
    // Also refused while the state records a creation of the folders item, with the same message.
    if (!wallet_from_phone(state) || state.visit.items.creation_of(WalletItem::Folders)) {
        ui_toast(state, UiText::briefcase_wallet_closed);
        return;
    }
    // Only the length and the first character are tested; the text is not parsed here.
    if (argument.empty() || argument.size() > kMaxFoldersText || argument.front() != '{') {
        ui_toast(state, UiText::briefcase_folders_not_saved);
        return;
    }
    if (!write_item(state, WalletItem::Folders, kFoldersClass, core::as_bytes(argument))) {
        ui_toast(state, UiText::briefcase_folders_not_saved);
        return;
    }
    // Set only after the write was accepted, so the pushed state does not show folders that were
    // refused.
    state.visit.items.folders_text = argument;
    push_state(state);
}

void command_brief_open(AppState& state, const std::string& argument, LoopControl&) {
    preview_briefcase_file(state, argument);
}

// Goes past the thumbnail step of command_brief_open, so a large picture is opened in full even on
// a slow link.
void command_brief_full(AppState& state, const std::string& argument, LoopControl&) {
    open_briefcase_file(state, argument);
}

}  // namespace orva::desktop
