// The computer's side of the sharing panel: at most one sharing activity at a time, turned from
// the panel's commands into calls on the transfer, watched every 400 milliseconds, and described
// to the panel in one JSON object.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "share/transfer_session.hpp"

namespace orva::desktop {

struct AppState;

/// The activity the panel shows. Its UI names are "nearby", "send", "receive", "protected" and
/// "open"; `None` is no activity (the panel state is null).
enum class ShareKind : std::uint8_t { Nearby = 0, Send = 1, Receive = 2, Protected = 3, Open = 4, None = 255 };

/// A file that arrived, on its way into the Briefcase.
struct ArrivedFile {
    std::string name;
    core::SecretBytes bytes;
};

/// How often the shell's tick polls the activity.
inline constexpr std::chrono::milliseconds kSharingPollInterval{400};

/// The options every transfer of the driver starts with: a code lifetime and a confirm window of
/// 120 seconds, no loopback, and no received file above what one Wallet write holds.
core::TransferOptions sharing_transfer_options();

struct SharingDriver {
    std::string file_name;
    std::string last_pushed;
    std::optional<std::string> err;
    std::optional<std::string> info;
    std::optional<std::string> link;
    /// The send code of a "send".
    std::optional<std::string> code;
    std::optional<std::filesystem::path> saved;
    /// Kept for the other activities' use; wiped by every reset.
    std::optional<core::SecretBytes> package;
    std::uint64_t staged_size = 0;
    std::optional<core::SecretBytes> staging;
    core::TransferOptions options = sharing_transfer_options();
    std::shared_ptr<core::TransferSession> transfer;
    bool sending = false;
    bool answered = false;
    bool taken = false;
    ShareKind kind = ShareKind::None;

    /// A received file whose Briefcase write failed: kept (with err shown) until the next reset.
    std::optional<ArrivedFile> unsaved;
    /// When the tick last polled.
    std::optional<std::chrono::steady_clock::time_point> last_poll;
    /// The computer's private IPv4 address as text, none without one; tests put in their own.
    std::function<std::optional<std::string>()> local_address;
};

/// The first private IPv4 address of an interface that is up, as dotted text.
std::optional<std::string> local_private_ipv4_text();


/// "share-start" for kind "send": the Briefcase file with that item id, when its bytes are here.
void share_briefcase_file(AppState& state, ShareKind kind, std::uint32_t item_id);

void start_send(SharingDriver& driver, std::string_view name, core::ByteView bytes);
void enter_receive_mode(SharingDriver& driver);
void start_receive(SharingDriver& driver, std::string_view code_text);
/// The owner's answer to the comparison question, once per transfer.
void answer_sharing(SharingDriver& driver, bool yes);

/// Watches the activity; a received file comes back for `keep_received_file`.
std::optional<ArrivedFile> poll_sharing(SharingDriver& driver);

/// Puts an arrived file into the Briefcase as a new file of its own, apart from anything the owner
/// is adding. "Received. It is in your Briefcase." is said only once the write has a change id;
/// a write that fails keeps the bytes in the driver and shows why.
void keep_received_file(AppState& state, ArrivedFile file);

/// Ends everything and resets the driver; the options stay.
void stop_sharing(SharingDriver& driver);

void set_share_error(SharingDriver& driver, const core::CoreError& error);

/// The panel's state as JSON text (null without an activity); none when not forced and the
/// text equals the last pushed one.
std::optional<std::string> sharing_state_json(SharingDriver& driver, bool force);

}  // namespace orva::desktop
