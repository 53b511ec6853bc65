/*
 * Runs the sharing panel's activities and describes their progress as JSON. A new activity begins
 * with stop_sharing, which clears whatever ran before, then sets the kind and leaves either a
 * running session, a finished result or a sentence in err; the start functions return no failure.
 * poll_sharing has to be called repeatedly, because only there is the end of a link or transfer
 * noticed. A received file comes out of poll_sharing, and one from a protected file out of
 * open_package_with_code, for keep_received_file to clean and write. sharing_state_json reads the
 * same driver fields and remembers its last text to avoid repeats.
 */
#include "visit/sharing_driver.hpp"

#include <algorithm>
#include <array>
#include <ctime>

#include "app/script_json.hpp"
#include "app/state.hpp"
#include "app/state_push.hpp"
#include "base/ip_address.hpp"
#include "base/text.hpp"
#include "commands/briefcase_commands.hpp"
#include "commands/share_commands.hpp"
#include "link/messages.hpp"
#include "phone/qr_code.hpp"
#include "platform/linux/folders.hpp"
#include "share/media_cleaner.hpp"
#include "share/protected_file.hpp"
#include "share/send_code.hpp"
#include "visit/briefcase_reads.hpp"
#include "visit/file_names.hpp"
#include "visit/wallet_from_phone.hpp"
#include "ui_text/failure_texts.hpp"
#include "ui_text/shell_notes.hpp"

namespace orva::desktop {

namespace {

constexpr std::uint8_t kBriefcaseClass = 5;
constexpr std::string_view kBriefcasePrefix = "briefcase/";
// The page recognises the panel's own error sentences by their English wording, so changing one of
// them here needs the same change on the page.
constexpr std::string_view kNoAddress = "Connect to Wi-Fi or turn on the hotspot first, then try again.";
constexpr std::string_view kSent = "Sent. It is in the other phone's Briefcase.";
constexpr std::string_view kReceived = "Received. It is in your Briefcase.";
constexpr std::string_view kNothingKept = "Nothing was kept.";
// The size is written out in the sentence and does not follow core::kLinkShareLimit when that
// constant changes.
constexpr std::string_view kLinkTooBig = "Files up to 8 MB can be shared by link for now.";
constexpr std::string_view kOpenedOnce = "The file was opened once. Sharing has stopped.";
constexpr std::string_view kTimeRanOut = "The time ran out. Sharing has stopped.";
constexpr std::string_view kStopped = "Sharing has stopped.";
constexpr std::string_view kNoFolder = "There is no folder to save the file in.";
constexpr std::string_view kNotSaved = "The protected file could not be saved.";
constexpr std::string_view kNotProtected = "This is not a Orva protected file.";
constexpr std::string_view kUnreadable = "The file could not be read.";
// The size in this sentence is also fixed text, while the check that leads to it uses
// kMaxBriefcaseFile.
constexpr std::string_view kTooBigToKeep = "Files up to 16 MB can be added for now.";

std::string_view kind_name(ShareKind kind) {
    switch (kind) {
        case ShareKind::Nearby: return "nearby";
        case ShareKind::Send: return "send";
        case ShareKind::Receive: return "receive";
        case ShareKind::Protected: return "protected";
        case ShareKind::Open: return "open";
        case ShareKind::None: break;
    }
    return "";
}

std::string optional_json(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

/// A sharing failure as one of the shell's texts ({"id","text","values"}) when it is one: a core
/// error's display text, a refusal of the share code, or the shell's own sentence; null for the
/// sharing panel's own texts, which the page knows by their English.
std::string failure_json(const std::optional<std::string>& text) {
    if (!text) return "null";
    static constexpr std::array kShell{UiText::share_not_added, UiText::briefcase_unreadable};
    ShownValue value = *text;
    if (auto shown = match_shown_text(*text, kShell))
        value = std::move(*shown);
    else if (value = failure_value(*text); value.id.empty() && value.shown.empty())
        value = refusal_value(*text);
    if (value.id.empty() && value.shown.empty()) return "null";
    return script_json(value.page_json());
}

// The session is held by a shared pointer, so letting go of it here need not end it; the explicit
// cancel does. Without a transfer this does nothing, so it can be called at any point.
void drop_transfer(SharingDriver& driver) {
    if (driver.transfer) core::cancel_transfer(*driver.transfer);
    driver.transfer.reset();
}

void drop_nearby(SharingDriver& driver) {
    if (driver.nearby) core::end_nearby_share(*driver.nearby);
    driver.nearby.reset();
}

std::optional<core::IpAddress> local_address(const SharingDriver& driver) {
    return driver.local_address ? driver.local_address() : core::local_private_ipv4();
}

std::uint64_t unix_seconds() {
    auto now = std::time(nullptr);
    // std::time reports failure as -1, which would become a huge number when cast to unsigned; it
    // is turned into 0 instead.
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

/// The largest file of a kind of share, and what the owner is told about a larger one.
std::uint64_t share_limit(ShareKind kind) {
    return kind == ShareKind::Nearby ? core::kLinkShareLimit : core::kMaxOfferedFileBytes;
}

/// A Briefcase name not yet taken by a file or by a write still waiting for the phone: the name
/// itself, else "stem (n).ext" for n from 2 to 999; the name itself when all are taken.
std::string free_briefcase_name(const BriefcaseItems& briefcase, const std::string& name) {
    // Waiting writes count as taken too, so two files that arrive before the phone acknowledges
    // the first still get different names. With "a.pdf" in the Briefcase and "a (2).pdf" pending,
    // n reaches 3 and the result is "a (3).pdf".
    auto taken = [&](std::string_view candidate) {
        return std::ranges::any_of(briefcase.files, [&](const auto& f) { return f.name.view() == candidate; }) ||
               std::ranges::any_of(briefcase.pending,
                                   [&](const auto& entry) { return entry.second.name.view() == candidate; });
    };
    for (std::uint64_t n = 1; n <= 999; ++n) {
        auto candidate = n == 1 ? name : numbered_file_name(name, n);
        if (!taken(candidate)) return candidate;
    }
    return name;
}

}  // namespace

core::TransferOptions sharing_transfer_options() {
    core::TransferOptions options;
    options.code_lifetime = 120;
    options.confirm_window = 120;
    options.allow_loopback = false;
    options.max_received_bytes = core::kMaxJournalPayloadBytes;
    return options;
}

void share_briefcase_file(AppState& state, ShareKind kind, std::uint32_t item_id) {
    if (!wallet_from_phone(state)) {
        ui_toast(state, UiText::share_wallet_closed);
        return;
    }
    // Receive and Open do not start from a Briefcase file, so they are turned away here before
    // anything is looked up or read.
    if (kind != ShareKind::Nearby && kind != ShareKind::Send && kind != ShareKind::Protected) return;
    const auto& files = state.visit.briefcase.files;
    auto entry = std::ranges::find_if(files, [&](const auto& f) { return f.item_id == item_id; });
    if (entry == files.end()) return;
    // The listed size is checked before any read starts, so a file that is too large is not
    // fetched from the phone just to be refused.
    if (entry->size > share_limit(kind)) {
        ui_toast(state, kind == ShareKind::Nearby ? UiText::share_link_too_big : UiText::share_too_big);
        return;
    }
    // An empty file has nothing to read from the phone, so it is shared at once with an empty
    // buffer. For a file with bytes, the copy keeps the view passed on independent of the
    // Briefcase entry.
    if (entry->bytes || entry->size == 0) {
        core::SecretBytes copy = entry->bytes ? *entry->bytes : core::SecretBytes{};
        share_briefcase_bytes(state, kind, item_id, copy);
        return;
    }
    // The bytes are still on the phone: the share starts once the read's last piece is in.
    if (!start_file_read(state, *entry)) return;
    // Set only after the read has started, so a refused read leaves no share waiting. There is one
    // slot: asking for another file replaces the earlier request.
    state.pending_share = PendingShare{item_id, kind};
    ui_toast(state, UiText::briefcase_reading);
}

void share_briefcase_bytes(AppState& state, ShareKind kind, std::uint32_t item_id, core::ByteView bytes) {
    const auto& files = state.visit.briefcase.files;
    // The item is looked up again because a read from the phone can lie between the request and
    // this call. If it has gone, nothing starts and the current activity is left running.
    auto entry = std::ranges::find_if(files, [&](const auto& f) { return f.item_id == item_id; });
    if (entry == files.end()) return;
    // The name is copied, so the start functions do not depend on the Briefcase entry staying in
    // place.
    std::string name(entry->name.view());
    switch (kind) {
        case ShareKind::Nearby: start_nearby(state.sharing, name, bytes); break;
        case ShareKind::Send: start_send(state.sharing, name, bytes); break;
        case ShareKind::Protected:
            make_protected_package(state.sharing, name, bytes,
                                   state.sharing.downloads ? state.sharing.downloads() : downloads_folder());
            break;
        default: return;
    }
    // Pushed with force whether or not the start succeeded, since a failure is visible only
    // through err in the driver.
    push_share_state(state, true);
}

void start_nearby(SharingDriver& driver, std::string_view name, core::ByteView bytes) {
    // stop_sharing clears the driver's strings and buffers first, so name and bytes must not be
    // views into the driver itself. The same holds for start_send and make_protected_package.
    stop_sharing(driver);
    // Kind and file name are set before the checks, so that an error is shown within the activity
    // it belongs to instead of as an empty panel.
    driver.kind = ShareKind::Nearby;
    driver.file_name = std::string(name);
    auto address = local_address(driver);
    if (!address) {
        driver.err = std::string(kNoAddress);
        return;
    }
    if (bytes.size() > core::kLinkShareLimit) {
        driver.err = std::string(kLinkTooBig);
        return;
    }
    auto share = core::start_nearby_share(*address, name, bytes, core::kShareOneTime, driver.nearby_times);
    if (!share) {
        driver.err = std::string(core::share_error_text(share.error()));
        return;
    }
    // The link is copied before the share is moved into the driver; after the move, share->link
    // could no longer be relied on.
    driver.link = share->link;
    driver.nearby = std::move(*share);
}

void start_send(SharingDriver& driver, std::string_view name, core::ByteView bytes) {
    stop_sharing(driver);
    driver.kind = ShareKind::Send;
    driver.file_name = std::string(name);
    // Tells poll_sharing that a finished transfer means the file was sent, not that there is one
    // to take.
    driver.sending = true;
    auto address = local_address(driver);
    if (!address) {
        driver.err = std::string(kNoAddress);
        return;
    }
    auto offer = core::offer_file(core::ip_address_text(*address), name, bytes, driver.options);
    if (!offer) {
        set_share_error(driver, offer.error());
        return;
    }
    // The offer is a pair: the session that serves the file, and the send code the other phone
    // needs to reach it.
    driver.transfer = std::move(offer->first);
    driver.code = std::move(offer->second);
}

void make_protected_package(SharingDriver& driver, std::string_view name, core::ByteView bytes,
                            const std::optional<std::filesystem::path>& folder) {
    stop_sharing(driver);
    driver.kind = ShareKind::Protected;
    driver.file_name = std::string(name);
    // Sealing comes before the folder check, so both ways out below have to wipe the finished
    // package.
    auto made = core::make_protected_file(name, unix_seconds(), bytes);
    if (!made) {
        set_share_error(driver, made.error());
        return;
    }
    if (!folder) {
        driver.err = std::string(kNoFolder);
        core::wipe(made->package);
        return;
    }
    auto saved = core::save_protected_file(*folder, name, made->package);
    // Wiped before the result of the save is looked at, so that success and failure are both
    // covered.
    core::wipe(made->package);
    if (!saved) {
        driver.err = std::string(kNotSaved);
        return;
    }
    driver.saved = std::move(*saved);
    // The code is shown only once the file is on disk; after a failed save the panel has neither a
    // path nor a code.
    driver.code = std::string(made->code.view());
}

void begin_package_upload(SharingDriver& driver, std::uint64_t size) {
    stop_sharing(driver);
    driver.kind = ShareKind::Open;
    // The announced size is checked before it is used to reserve memory. After a refusal there is
    // no staging buffer, so later pieces and the finish call do nothing and this error stays
    // visible.
    if (size == 0 || size > kMaxPickedPackage) {
        driver.err = std::string(kNotProtected);
        return;
    }
    driver.staged_size = size;
    driver.staging.emplace();
    // With the whole announced size reserved, appending the pieces needs no reallocation.
    driver.staging->reserve(size);
}

void append_package_chunk(SharingDriver& driver, core::ByteView piece) {
    if (!driver.staging) return;
    // The staged bytes never exceed staged_size, so the subtraction cannot wrap around. With 100
    // bytes announced and 90 staged, a piece of 10 fits and a piece of 11 ends the upload.
    if (piece.size() > driver.staged_size - driver.staging->size()) {
        driver.staging.reset();  // the buffer wipes itself
        driver.err = std::string(kUnreadable);
        return;
    }
    driver.staging->insert(driver.staging->end(), piece.begin(), piece.end());
}

void finish_package_upload(SharingDriver& driver) {
    if (!driver.staging) return;
    auto staged = std::move(*driver.staging);
    driver.staging.reset();
    // append_package_chunk stops an upload that is too long; this catches one that is too short.
    // Content that is not a share package is refused here, before the owner is asked for a code.
    if (staged.size() != driver.staged_size || !core::is_share_package(staged)) {
        driver.err = std::string(kNotProtected);
        return;  // the staged bytes wipe themselves
    }
    driver.package = std::move(staged);
}

std::optional<ArrivedFile> open_package_with_code(SharingDriver& driver, std::string_view code) {
    if (!driver.package) return std::nullopt;
    auto opened = core::open_protected_file(code, *driver.package, unix_seconds());
    if (!opened) {
        set_share_error(driver, opened.error());
        return std::nullopt;
    }
    // One Wallet write holds the whole file: a larger one could never be kept, so the package
    // stays where the owner can still do something with it.
    if (opened->content.size() > kMaxBriefcaseFile) {
        driver.err = std::string(kTooBigToKeep);
        return std::nullopt;
    }
    // Only success releases the package, so entering the code again afterwards finds nothing to
    // open and returns no second file.
    driver.package.reset();
    driver.err.reset();
    return ArrivedFile{std::move(opened->meta.name), std::move(opened->content)};
}

void enter_receive_mode(SharingDriver& driver) {
    stop_sharing(driver);
    driver.kind = ShareKind::Receive;
}

void start_receive(SharingDriver& driver, std::string_view code_text) {
    // A full reset happens only when coming from another kind. Trying another code in receive mode
    // replaces just the transfer, its error and its flags, so a file in unsaved survives the
    // retry.
    if (driver.kind != ShareKind::Receive) enter_receive_mode(driver);
    drop_transfer(driver);
    driver.err.reset();
    driver.answered = false;
    driver.taken = false;
    // White space around a typed or pasted code is trimmed before it is parsed.
    auto session = core::receive_with_send_code(core::trim_white_space(code_text), driver.options);
    if (!session) {
        set_share_error(driver, session.error());
        return;
    }
    driver.transfer = std::move(*session);
}

void answer_sharing(SharingDriver& driver, bool yes) {
    // The answered flag makes a second click harmless, and the phase check below ignores an answer
    // that comes before the comparison or after it has ended.
    if (!driver.transfer || driver.answered) return;
    if (core::transfer_phase(*driver.transfer) != core::TransferPhase::Comparing) return;
    core::answer_transfer(*driver.transfer, yes);
    driver.answered = true;
}

std::optional<ArrivedFile> poll_sharing(SharingDriver& driver) {
    // A link that is no longer serving leaves its final sentence in info. The link text is removed
    // as well, which also takes its QR code off the panel. kind stays Nearby, so the panel remains
    // open to show the sentence.
    if (driver.nearby) {
        auto status = core::nearby_share_status(*driver.nearby).status;
        if (status != core::NearbyStatus::Serving) {
            driver.info = std::string(status == core::NearbyStatus::Opened       ? kOpenedOnce
                                      : status == core::NearbyStatus::TimeRanOut ? kTimeRanOut
                                                                                 : kStopped);
            driver.link.reset();
            drop_nearby(driver);
        }
    }
    if (!driver.transfer) return std::nullopt;
    switch (core::transfer_phase(*driver.transfer)) {
        case core::TransferPhase::Done:
            if (driver.sending) {
                driver.info = std::string(kSent);
                // Once the transfer is dropped the panel state reports phase -1, and the QR code
                // of the used send code disappears.
                drop_transfer(driver);
            } else if (!driver.taken) {
                driver.taken = true;
                // The file has to be taken out before drop_transfer cancels the session that holds
                // it.
                auto file = core::take_received_file(*driver.transfer);
                if (!file) {
                    set_share_error(driver, file.error());
                    driver.transfer.reset();
                    return std::nullopt;
                }
                drop_transfer(driver);
                return ArrivedFile{std::move(file->name), std::move(file->bytes)};
            }
            return std::nullopt;
        case core::TransferPhase::Failed: {
            auto message = core::transfer_message(*driver.transfer);
            // Read before the transfer is dropped; a session that gives no reason of its own gets
            // the general sentence.
            driver.err = message.empty() ? std::string(kNothingKept) : message;
            drop_transfer(driver);
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

void keep_received_file(AppState& state, ArrivedFile file) {
    auto& driver = state.sharing;
    if (!wallet_from_phone(state)) {
        ui_toast(state, UiText::share_wallet_closed);
        return;
    }
    auto name = clean_file_name(file.name);
    if (!name) {
        ui_toast(state, UiText::share_bad_name);
        return;
    }
    // The cleaned copy is what gets stored. If cleaning or the write fails, unsaved receives the
    // file as it arrived, with its original name and uncleaned bytes.
    auto cleaned = core::clean_media(file.bytes);
    if (!cleaned) {
        set_share_error(driver, cleaned.error());
        driver.unsaved = std::move(file);
        return;
    }
    auto stored = free_briefcase_name(state.visit.briefcase, *name);
    // Taken now because the bytes are moved into the pending entry below before the size would be
    // read there.
    auto size = cleaned->bytes.size();
    // A writer without a put function counts as a failed write, so the file goes to unsaved here
    // too.
    auto write = state.wallet_writer.put
                     ? state.wallet_writer.put(state, 0, kBriefcaseClass, std::string(kBriefcasePrefix) + stored,
                                               cleaned->bytes)
                     : std::nullopt;
    if (!write) {
        // Stored as English like every other error; failure_json later matches it back to
        // share_not_added and the file name.
        driver.err = ShownText(UiText::share_not_added, {stored}).english();
        driver.unsaved = std::move(file);
        return;
    }
    // The file joins the Briefcase once the phone acknowledges it, apart from the owner's own
    // additions, which wait under their own change ids.
    state.visit.briefcase.pending[write->sequence] = BriefcaseFile{core::SecretString(stored),
                                                                   std::move(cleaned->bytes), size, 0};
    driver.info = std::string(kReceived);
}

void stop_sharing(SharingDriver& driver) {
    // The running link and transfer are ended through core before the fields that describe them
    // are cleared. The options, the address and folder functions and the link's times are left
    // alone.
    drop_nearby(driver);
    drop_transfer(driver);
    driver.file_name.clear();
    driver.err.reset();
    driver.info.reset();
    driver.link.reset();
    driver.code.reset();
    driver.saved.reset();
    driver.package.reset();  // the secret buffers wipe themselves
    driver.staging.reset();
    driver.staged_size = 0;
    driver.unsaved.reset();
    // No state text is empty, so the next sharing_state_json call returns its text even when it is
    // not forced.
    driver.last_pushed.clear();
    driver.sending = false;
    driver.answered = false;
    driver.taken = false;
    driver.kind = ShareKind::None;
}

void set_share_error(SharingDriver& driver, const core::CoreError& error) { driver.err = error.display(); }

std::optional<std::string> sharing_state_json(SharingDriver& driver, bool force) {
    std::string text;
    if (driver.kind == ShareKind::None) {
        text = "null";
    } else {
        // -1 means there is no transfer. Otherwise the page receives the number of the
        // TransferPhase value, so reordering that enum changes what the page reads.
        int phase = -1;
        std::string sas;
        std::string offer = "null";
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        if (driver.transfer) {
            auto& session = *driver.transfer;
            phase = static_cast<int>(core::transfer_phase(session));
            sas = core::transfer_codes_text(session);
            if (auto offered = core::transfer_offer_info(session))
                offer = "{\"n\":" + json_string(offered->name) + ",\"s\":" + std::to_string(offered->size) + "}";
            std::tie(done, total) = core::transfer_progress(session);
        }
        std::optional<std::string> qr;
        // The send code is drawn only while the transfer is in the phase numbered 0. Later phases
        // and -1 hide the picture, though the code itself remains in the JSON.
        if (driver.kind == ShareKind::Send && driver.code && phase == 0) qr = qr_svg_data_url(*driver.code);
        if (driver.kind == ShareKind::Nearby && driver.link) qr = qr_svg_data_url(*driver.link);
        std::uint32_t secs = 0;
        if (driver.nearby) {
            auto status = core::nearby_share_status(*driver.nearby);
            if (status.status == core::NearbyStatus::Serving) secs = status.seconds_left;
        }
        text = "{\"kind\":" + json_string(kind_name(driver.kind)) + ",\"file\":" + json_string(driver.file_name) +
               ",\"err\":" + optional_json(driver.err) + ",\"errText\":" + failure_json(driver.err) +
               ",\"info\":" + optional_json(driver.info) + ",\"link\":" + optional_json(driver.link) +
               ",\"qr\":" + optional_json(qr) + ",\"secs\":" + std::to_string(secs) +
               ",\"code\":" + optional_json(driver.code) + ",\"phase\":" + std::to_string(phase) +
               ",\"sas\":" + json_string(sas) + ",\"offer\":" + offer + ",\"done\":" + std::to_string(done) +
               ",\"total\":" + std::to_string(total) + ",\"answered\":" + (driver.answered ? "true" : "false") +
               ",\"saved\":" + (driver.saved ? json_string(driver.saved->string()) : std::string("null")) +
               ",\"package\":" + (driver.package ? "true" : "false") +
               ",\"reading\":" + (driver.staging ? "true" : "false") + "}";
    }
    // A missing result means there is nothing new to push, which differs from the text "null" that
    // tells the page no activity exists. A forced call skips the comparison but still records its
    // text for the next one.
    if (!force && text == driver.last_pushed) return std::nullopt;
    driver.last_pushed = text;
    return text;
}

}  // namespace orva::desktop
