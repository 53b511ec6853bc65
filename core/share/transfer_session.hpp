// One send-code transfer as the user interface sees it: the offering side's offer or the
// receiving side's fetch, shared between the UI thread and the transfer's own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/secret.hpp"
#include "link/link.hpp"
#include "link/messages.hpp"
#include "share/send_code.hpp"

namespace orva::core {

/// How long every connection may take from its first byte through the transfer hello: each read
/// and write of the handshake and of the hello, and the whole handshake.
inline constexpr std::chrono::milliseconds kTransferHelloTimeout{10'000};

/// What the caller decides about a transfer.
struct TransferOptions {
    /// Seconds an offer's send code lives; a receiver refuses a code expiring more than this
    /// plus 60 seconds ahead.
    std::uint64_t code_lifetime = 120;
    /// Seconds the owner has to confirm the comparison code.
    std::uint64_t confirm_window = 120;
    /// When set, 127.0.0.0/8 counts as a local network.
    bool allow_loopback = false;
    /// Every connection's limit up to the hello, and the receiving side's up to the codes.
    std::chrono::milliseconds hello_timeout = kTransferHelloTimeout;
    /// The largest file the receiving side takes; a larger offer is refused before it is
    /// accepted, because it could not be kept.
    std::uint32_t max_received_bytes = kMaxOfferedFileBytes;
};

enum class TransferPhase : std::uint8_t { Waiting = 0, Comparing = 1, Transferring = 2, Done = 3, Failed = 4 };

/// The owner's answer to the comparison question.
enum class TransferAnswer : std::uint8_t { No = 0, Yes = 1, None = 2 };

struct OfferedFile {
    std::string name;
    std::uint32_t size = 0;
};

struct ReceivedFile {
    std::string name;
    SecretBytes bytes;
};

/// One running connection of a transfer: its number, a handle of its transport, and until its
/// hello has come, the instant by which it must (the offer thread shuts it down then, however
/// slowly the peer hands over its bytes).
struct LiveTransport {
    std::uint64_t number = 0;
    Transport handle;
    std::optional<std::chrono::steady_clock::time_point> hello_by;
};

/// Shared by every thread of one transfer. The mutex guards every field but `done`, `total` and
/// `cancel`, which are atomic so the UI can read progress and cancel without waiting.
struct TransferSession {
    std::mutex mutex;
    /// A second handle of the claiming link's transport, set when the codes are shown.
    std::optional<Transport> link;
    /// A handle of every connection still running: failing the session shuts them all, so that
    /// no connection outlives it in a handshake or a read.
    std::vector<LiveTransport> live;
    /// Connections an offer has started a thread for and whose thread has not ended yet; while
    /// 4 are, a new one is closed at once.
    std::atomic<int> serving{0};
    std::uint64_t next_connection = 0;
    std::string codes;
    std::string message;
    std::optional<OfferedFile> offered;
    std::optional<ReceivedFile> received;
    bool claimed = false;
    TransferAnswer answer = TransferAnswer::None;
    TransferPhase phase = TransferPhase::Waiting;
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::uint64_t confirm_window = 120;
    std::condition_variable changed;
    std::atomic<bool> cancel{false};
};

/// Starts an offer of `bytes` on the local address: the session and the send code text.
/// `Rejected` "this phone has no usable network address", "this phone is not on a local
/// network", "the file is empty or bigger than 64 MB"; the errors of `clean_media`; `Io` for the
/// listener.
Result<std::pair<std::shared_ptr<TransferSession>, std::string>> offer_file(std::string_view address,
                                                                            std::string_view name, ByteView bytes,
                                                                            const TransferOptions& options);

/// Starts fetching the file a send code offers. `Rejected` "this send code has expired", "this
/// send code is not valid", "this send code does not point to this network"; the errors of
/// `parse_send_code`.
Result<std::shared_ptr<TransferSession>> receive_with_send_code(std::string_view code_text,
                                                                const TransferOptions& options);

/// Whether a parsed code may be used at Unix time `now`: `Rejected` "this send code has expired",
/// "this send code is not valid" (expiring further ahead than an offer's lifetime allows), "this
/// send code does not point to this network".
Status judge_send_code(const SendCode& code, std::uint64_t now, const TransferOptions& options);

TransferPhase transfer_phase(TransferSession& session);
/// (done, total), without the lock.
std::pair<std::uint64_t, std::uint64_t> transfer_progress(const TransferSession& session);
std::optional<OfferedFile> transfer_offer_info(TransferSession& session);
std::string transfer_codes_text(TransferSession& session);
std::string transfer_message(TransferSession& session);
/// Records the owner's answer; only the first one given while the codes are shown counts.
void answer_transfer(TransferSession& session, bool yes);
void cancel_transfer(TransferSession& session);
/// The received file, once; `Rejected` "no file has arrived" otherwise.
Result<ReceivedFile> take_received_file(TransferSession& session);

/// Used by the exchange.
Status show_transfer_codes(TransferSession& session, const Link& link);
Result<bool> await_transfer_answer(TransferSession& session);
void set_transfer_phase(TransferSession& session, TransferPhase phase);
/// Records the first failure (a session done or failed keeps its state) and shuts down the link
/// and every live connection.
void fail_transfer(TransferSession& session, std::string_view text);

/// Registers a handle of a connection's transport so that failing the session cuts it; none when
/// the session has already failed or been cancelled (the transport is then shut down at once).
std::optional<std::uint64_t> add_live_connection(TransferSession& session, Transport handle,
                                                 std::optional<std::chrono::steady_clock::time_point> hello_by = {});
void remove_live_connection(TransferSession& session, std::uint64_t number);
/// The connection's hello has come: it is no longer held to its hello deadline. Under the lock.
void note_hello_received(TransferSession& session, std::uint64_t number);

}  // namespace orva::core
