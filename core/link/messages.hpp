// The session messages: one `WireMessage` per link frame, for the session between a computer and
// a Dozid-Uv (kinds 1 to 21) and for the send-code transfer of one file (kinds 48 to 53).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "crypto/keys.hpp"
#include "base/secret.hpp"

namespace orva::core {

struct LinkWriter;

inline constexpr std::size_t kMaxMessageBytes = 65'519;
inline constexpr std::size_t kMaxStreamDataBytes = kMaxMessageBytes - 5;
inline constexpr std::size_t kMaxTextBytes = 1'024;
inline constexpr std::uint32_t kMaxItemBytes = 1'073'741'824;
inline constexpr std::uint32_t kMaxJournalPayloadBytes = 16'777'216;
inline constexpr std::uint32_t kMaxCrumbBytes = 16'777'216;
inline constexpr std::uint32_t kMaxRangeBytes = 4'194'304;
inline constexpr std::size_t kMaxPasskeyRecordBytes = 8'192;
inline constexpr std::uint32_t kMaxOfferedFileBytes = 67'108'864;
inline constexpr std::size_t kMaxFileDataBytes = 32'768;
/// Bytes of a stream that one `send_stream_chunk` sends.
inline constexpr std::size_t kStreamChunkBytes = 16'384;
inline constexpr std::uint8_t kProtocolVersion = 2;

using DeviceId = std::array<std::uint8_t, 16>;

/// `Bye` reasons.
namespace bye {
inline constexpr std::uint8_t kNormal = 0;
inline constexpr std::uint8_t kNotApproved = 1;
inline constexpr std::uint8_t kError = 2;
inline constexpr std::uint8_t kCloseTimedOut = 3;  ///< never sent; the computer's own report
inline constexpr std::uint8_t kEndedByOwner = 4;
inline constexpr std::uint8_t kLockedOut = 5;
inline constexpr std::uint8_t kGuestTimeUp = 6;
}  // namespace bye

/// `ErrorReport` subjects and codes.
namespace error_report {
inline constexpr std::uint8_t kSubjectRequest = 1;
inline constexpr std::uint8_t kSubjectJournal = 2;
inline constexpr std::uint8_t kNotVisible = 1;       ///< request: no such item for this computer
inline constexpr std::uint8_t kTooLargeWhole = 2;    ///< request: over 16 MiB, fetch by ranges
inline constexpr std::uint8_t kTooManyPending = 4;   ///< never sent; the computer's own report
inline constexpr std::uint8_t kBadRange = 7;         ///< request: empty, over 4 MiB or outside the item
inline constexpr std::uint8_t kGuestNotAllowed = 1;  ///< journal: outside what a guest may change
inline constexpr std::uint8_t kSequenceGap = 3;      ///< journal: not the next sequence
inline constexpr std::uint8_t kNotApplied = 5;       ///< journal: the phone could not apply it
}  // namespace error_report

/// `CrumbAck` statuses.
namespace crumb_status {
inline constexpr std::uint8_t kApplied = 0;
inline constexpr std::uint8_t kAlreadyApplied = 1;
inline constexpr std::uint8_t kRefused = 2;
}  // namespace crumb_status

/// Kind 1, the computer's form: who the computer is and how it wants to be approved.
struct HelloComputer {
    DeviceId device_id{};
    PublicKey32 device_key{};  ///< Ed25519 public key of the device identity
    bool strict = false;
    bool long_code = false;
    bool operator==(const HelloComputer&) const = default;
};
/// Kind 1, the phone's form: the session is live.
struct HelloPhone {
    PublicKey32 wallet_key{};  ///< the Wallet's X25519 public key
    std::uint64_t last_sequence = 0;
    bool guest = false;
    bool operator==(const HelloPhone&) const = default;
};
struct ItemStart {
    std::uint32_t stream_id = 0;
    std::uint32_t request_id = 0;  ///< 0 = pushed
    std::uint32_t item_id = 0;
    std::uint8_t item_class = 0;
    std::uint32_t size = 0;
    SecretString name;
    bool operator==(const ItemStart&) const = default;
};
struct StreamData {
    std::uint32_t stream_id = 0;
    SecretBytes data;
    bool operator==(const StreamData&) const = default;
};
struct ClassDone {
    std::uint8_t item_class = 0;  ///< 255: every pushed item has been sent
    bool operator==(const ClassDone&) const = default;
};
struct GetItem {
    std::uint32_t request_id = 0;
    std::uint32_t item_id = 0;
    bool operator==(const GetItem&) const = default;
};
struct JournalPush {
    std::uint64_t sequence = 0;
    std::uint32_t stream_id = 0;
    bool is_delete = false;  ///< change kind 2; a put (kind 1) otherwise
    std::uint32_t item_id = 0;
    std::uint8_t item_class = 0;
    std::uint32_t size = 0;
    SecretString name;
    bool operator==(const JournalPush&) const = default;
};
struct EntryAck {
    std::uint64_t sequence = 0;
    std::uint32_t item_id = 0;
    bool operator==(const EntryAck&) const = default;
};
struct ErrorReport {
    std::uint8_t subject = 0;
    std::uint64_t id = 0;
    std::uint8_t code = 0;
    bool fatal = false;
    bool operator==(const ErrorReport&) const = default;
};
struct Ping {
    std::uint64_t counter = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    std::uint64_t counter = 0;
    bool operator==(const Pong&) const = default;
};
struct Bye {
    std::uint8_t reason = 0;
    bool operator==(const Bye&) const = default;
};
struct CrumbPush {
    std::uint32_t stream_id = 0;
    std::uint32_t size = 0;
    bool operator==(const CrumbPush&) const = default;
};
struct CrumbAck {
    std::uint32_t stream_id = 0;
    std::uint8_t status = 0;
    std::uint32_t item_id = 0;
    bool operator==(const CrumbAck&) const = default;
};
struct StepUpRequest {
    std::uint32_t request_id = 0;
    std::string host;
    bool operator==(const StepUpRequest&) const = default;
};
struct StepUpAnswer {
    std::uint32_t request_id = 0;
    bool approved = false;
    bool operator==(const StepUpAnswer&) const = default;
};
struct ItemListed {
    std::uint32_t item_id = 0;
    std::uint8_t item_class = 0;
    std::uint64_t size = 0;
    SecretString name;
    bool operator==(const ItemListed&) const = default;
};
struct RangeRequest {
    std::uint32_t request_id = 0;
    std::uint32_t item_id = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool operator==(const RangeRequest&) const = default;
};
struct RangeStart {
    std::uint32_t stream_id = 0;
    std::uint32_t request_id = 0;
    std::uint32_t item_id = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    bool operator==(const RangeStart&) const = default;
};
struct PasskeyRequest {
    std::uint32_t request_id = 0;
    SecretBytes record;  ///< an "ORWA1" record
    bool operator==(const PasskeyRequest&) const = default;
};
struct PasskeyAnswer {
    std::uint32_t request_id = 0;
    SecretBytes record;  ///< an "ORWB1" record
    bool operator==(const PasskeyAnswer&) const = default;
};
struct ItemGone {
    std::uint32_t item_id = 0;
    bool operator==(const ItemGone&) const = default;
};
struct TransferHello {
    std::array<std::uint8_t, 16> transfer_id{};
    bool operator==(const TransferHello&) const = default;
};
struct FileOffer {
    std::uint32_t size = 0;
    std::array<std::uint8_t, 32> sha256{};
    std::string name;
    bool operator==(const FileOffer&) const = default;
};
struct OfferAnswer {
    bool accepted = false;
    bool operator==(const OfferAnswer&) const = default;
};
struct FileData {
    SecretBytes data;
    bool operator==(const FileData&) const = default;
};
struct FileEnd {
    bool operator==(const FileEnd&) const = default;
};
struct FileResult {
    bool kept = false;
    bool operator==(const FileResult&) const = default;
};

using WireMessage = std::variant<HelloComputer, HelloPhone, ItemStart, StreamData, ClassDone, GetItem, JournalPush,
                                 EntryAck, ErrorReport, Ping, Pong, Bye, CrumbPush, CrumbAck, StepUpRequest,
                                 StepUpAnswer, ItemListed, RangeRequest, RangeStart, PasskeyRequest, PasskeyAnswer,
                                 ItemGone, TransferHello, FileOffer, OfferAnswer, FileData, FileEnd, FileResult>;

/// The kind byte a message is sent with.
std::uint8_t message_kind(const WireMessage& message);

/// Decodes the plaintext of one frame, checking every field as it is read. `Rejected` "unsupported
/// protocol version" for a `Hello` of another version (tested before anything else of it), "item
/// too large", "journal entry too large" and "crumb too large" for sizes over their limits (tested
/// before the name is read); `Format` for everything else that is malformed, short or trailing.
Result<WireMessage> decode_message(ByteView frame);

/// Encodes a message in one allocation of its exact size. Refusals as for decoding; `Format`
/// for a message over 65,519 bytes. The buffer wipes itself when freed.
Result<SecretBytes> encode_message(const WireMessage& message);

/// Encodes `StreamData` for a stream straight from the caller's bytes (1 to 65,514), so a piece of
/// a large buffer is copied once, into the message.
Result<SecretBytes> encode_stream_data(std::uint32_t stream_id, ByteView data);

/// Reads a u16-length text of at most 1,024 bytes of valid UTF-8; `Format` otherwise. The text
/// is borrowed from the reader's buffer.
Result<std::string_view> read_str16(ByteReader& reader);

/// 1 to 253 bytes, each "a"-"z", "0"-"9", "." or "-".
bool is_host_name(std::string_view text);

/// Whether the text may name a stored or offered file: 1 to 255 bytes, not starting with ".",
/// valid UTF-8 without controls, "/", "\", direction marks, embeddings, overrides or isolates.
/// Item names with a "wallet/" or "briefcase/" prefix do not pass: this is a file-name rule.
bool is_file_name(std::string_view text);

/// Encodes the message and sends it as one frame. The encoded bytes are wiped on success and on
/// failure alike. Gives the encoding's error, or the link's unchanged.
Status send_message(LinkWriter& writer, const WireMessage& message);

/// Sends the next piece of a stream, the buffer's bytes from `position` up to 16,384 further
/// (or the end), as one `StreamData`, and gives the position after them. Call it only while the
/// position is below the buffer's length.
Result<std::size_t> send_stream_chunk(LinkWriter& writer, std::uint32_t stream_id, ByteView buffer,
                                      std::size_t position);

}  // namespace orva::core
