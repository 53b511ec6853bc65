// The computer's side of the sharing panel: at most one sharing activity at a time (a nearby
// link, a send or receive with a send code, making or opening a protected file), turned from the
// panel's commands into calls on core/share, watched every 400 milliseconds, and described to the
// panel in one JSON object.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_address.hpp"
#include "base/secret.hpp"
#include "share/nearby_server.hpp"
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

/// A Briefcase file whose bytes are still being read from the phone for a share: the item and
/// the way it is to be shared (`None` when no read is for a share).
struct PendingShare {
    std::uint32_t item_id = 0;
    ShareKind kind = ShareKind::None;
};

/// The largest protected file the panel may pick to open: 65 MiB.
inline constexpr std::uint64_t kMaxPickedPackage = 68'157'440;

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
    /// The running nearby link.
    std::optional<core::NearbyShare> nearby;
    std::optional<std::string> link;
    /// The send code of a "send", the code of a "protected".
    std::optional<std::string> code;
    std::optional<std::filesystem::path> saved;
    /// A complete protected file that waits for its code.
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
    /// The computer's private IPv4 address, none without one (`local_private_ipv4` unless set);
    /// tests put in the loopback address.
    std::function<std::optional<core::IpAddress>()> local_address;
    /// The folder protected files are saved in (`downloads_folder` unless set).
    std::function<std::optional<std::filesystem::path>()> downloads;
    /// The nearby link's times; tests shorten them.
    core::NearbyTimes nearby_times;
};

/// "share-start": shares the Briefcase file with that item id as a nearby link, a send or a
/// protected file; a file whose bytes are still on the phone is read first (the pending share).
void share_briefcase_file(AppState& state, ShareKind kind, std::uint32_t item_id);
/// Starts the chosen activity once the file's bytes are here, and pushes the panel's state.
void share_briefcase_bytes(AppState& state, ShareKind kind, std::uint32_t item_id, core::ByteView bytes);

void start_nearby(SharingDriver& driver, std::string_view name, core::ByteView bytes);
void start_send(SharingDriver& driver, std::string_view name, core::ByteView bytes);
/// Seals the file as a protected file and saves it in `folder` under a name not yet taken.
void make_protected_package(SharingDriver& driver, std::string_view name, core::ByteView bytes,
                            const std::optional<std::filesystem::path>& folder);

/// A protected file the owner picked, arriving in pieces of at most `size` bytes in all.
void begin_package_upload(SharingDriver& driver, std::uint64_t size);
void append_package_chunk(SharingDriver& driver, core::ByteView piece);
void finish_package_upload(SharingDriver& driver);
/// Opens the waiting package with a typed code. A wrong code, or content larger than one
/// Briefcase write holds, leaves the package for another try.
std::optional<ArrivedFile> open_package_with_code(SharingDriver& driver, std::string_view code);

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
