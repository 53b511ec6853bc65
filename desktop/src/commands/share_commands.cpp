/*
 * Connects the UI page's share commands to the sharing driver held in the state. A command changes
 * the driver and then pushes its state to the page with force, while tick_sharing polls the driver
 * at a fixed interval and pushes without force. Received and opened files are handed to
 * keep_received_file, so the commands that open or receive first require a Wallet from the phone.
 * pending_share stands for a file still being read, and starting or closing another share drops
 * it.
 */
#include "commands/share_commands.hpp"

#include "app/state_push.hpp"
#include "base/text.hpp"
#include "base/base64.hpp"
#include "base/numbers.hpp"
#include "visit/sharing_driver.hpp"
#include "visit/wallet_from_phone.hpp"

namespace orva::desktop {

void command_share_start(AppState& state, const std::string& argument, LoopControl&) {
    auto newline = argument.find('\n');
    if (newline == std::string::npos) return;
    auto word = std::string_view(argument).substr(0, newline);
    // The id follows the newline, as in "send\n12", and "+12" reads the same. The limit keeps the
    // later cast to 32 bits from losing anything.
    auto id = core::read_decimal(std::string_view(argument).substr(newline + 1), UINT32_MAX, {.plus_sign = true});
    if (!id) return;
    ShareKind kind = word == "nearby"      ? ShareKind::Nearby
                     : word == "send"      ? ShareKind::Send
                     : word == "protected" ? ShareKind::Protected
                                           : ShareKind::None;
    // An unknown word stops here, before the share still being read is dropped.
    if (kind == ShareKind::None) return;
    state.pending_share = PendingShare{};  // a new share replaces one still being read
    share_briefcase_file(state, kind, static_cast<std::uint32_t>(*id));
    push_share_state(state, true);
}

void command_share_pkg_start(AppState& state, const std::string& argument, LoopControl&) {
    // A size that does not parse is passed on as 0 and not ignored, so the page still gets an
    // answer through the push.
    auto size = core::read_decimal(core::trim_white_space(argument), UINT64_MAX);
    begin_package_upload(state.sharing, size.value_or(0));
    state.pending_share = PendingShare{};
    push_share_state(state, true);
}

void command_share_pkg_data(AppState& state, const std::string& argument, LoopControl&) {
    auto piece = core::base64_decode(argument);
    if (!piece) {
        // A piece the page could not have sent: the file cannot be read whole.
        if (state.sharing.staging) {
            state.sharing.staging.reset();
            state.sharing.err = ShownText(UiText::briefcase_unreadable).english();
        }
        push_share_state(state, true);
        return;
    }
    // Noted before the piece is appended, because appending can end the upload. Comparing before
    // and after pushes the state on that change alone and not for every piece.
    bool staging = state.sharing.staging.has_value();
    append_package_chunk(state.sharing, *piece);
    // The decoded bytes are part of the owner's file, so this buffer is wiped as soon as the
    // driver has dealt with it.
    core::wipe(*piece);
    if (staging && !state.sharing.staging) push_share_state(state, true);  // the piece ended the upload
}

void command_share_pkg_end(AppState& state, const std::string&, LoopControl&) {
    finish_package_upload(state.sharing);
    push_share_state(state, true);
}

void command_share_open(AppState& state, const std::string& argument, LoopControl&) {
    // The opened file goes straight into the Briefcase: without a Wallet to keep it in, the
    // package stays for later.
    if (!wallet_from_phone(state)) {
        ui_toast(state, UiText::share_wallet_closed);
        return;
    }
    // A code that opens nothing yields no file; the push still follows, so the page learns how the
    // attempt ended.
    if (auto file = open_package_with_code(state.sharing, argument)) keep_received_file(state, std::move(*file));
    push_share_state(state, true);
}

void command_share_receive_open(AppState& state, const std::string&, LoopControl&) {
    if (!wallet_from_phone(state)) {
        ui_toast(state, UiText::share_wallet_closed);
        return;
    }
    enter_receive_mode(state.sharing);
    state.pending_share = PendingShare{};
    push_share_state(state, true);
}

void command_share_receive(AppState& state, const std::string& argument, LoopControl&) {
    if (!wallet_from_phone(state)) {
        ui_toast(state, UiText::share_wallet_closed);
        return;
    }
    start_receive(state.sharing, argument);
    push_share_state(state, true);
}

void command_share_confirm(AppState& state, const std::string& argument, LoopControl&) {
    bool yes = argument == "1";
    // A file this computer could not keep is refused before the other side hears a yes.
    if (yes && !state.sharing.sending && !wallet_from_phone(state)) {
        ui_toast(state, UiText::share_wallet_closed);
        yes = false;
    }
    // A yes turned into a no above is still sent as an answer, so the driver is not left waiting
    // for one. Sending needs no Wallet here, since nothing has to be kept.
    answer_sharing(state.sharing, yes);
    push_share_state(state, true);
}

void command_share_close(AppState& state, const std::string&, LoopControl&) {
    stop_sharing(state.sharing);
    // Dropped as well, so that a file still being read does not begin a share after the close.
    state.pending_share = PendingShare{};
    push_share_state(state, true);
}

void push_share_state(AppState& state, bool force) {
    // The driver may give no text when nothing forces it, and then no script runs in the page.
    if (auto text = sharing_state_json(state.sharing, force)) ui_eval(state, "orva.share(" + *text + ")");
}

// Returns when the next poll is due, or nothing while no share is active, so an idle shell needs
// no wake-up for sharing.
std::optional<Instant> tick_sharing(AppState& state) {
    auto& driver = state.sharing;
    if (driver.kind == ShareKind::None) return std::nullopt;
    auto now = state.now();
    // An early call gets the time counted from the last poll and not from now; otherwise frequent
    // calls would keep putting the poll off.
    if (driver.last_poll && now - *driver.last_poll < kSharingPollInterval)
        return *driver.last_poll + kSharingPollInterval;
    driver.last_poll = now;
    // A file that arrived is handed over before the push, and the poll has already updated the
    // driver that the push describes.
    if (auto file = poll_sharing(driver)) keep_received_file(state, std::move(*file));
    push_share_state(state, false);
    return now + kSharingPollInterval;
}

}  // namespace orva::desktop
