/*
 * Turns each session message into the bytes of one link frame and back, with range checks in both
 * directions. On the way in, decode_message reads the kind byte, decode_fields reads that kind's
 * fields, and a last test refuses leftover bytes. On the way out, encode_message visits the
 * variant with Encoder, which checks values, reserves the buffer and appends the fields;
 * send_message and send_stream_chunk pass the result to the link. Nothing is kept between calls,
 * so the order of messages is not tested here. The two halves must change together, since both fix
 * the same field order and widths.
 */
#include "link/messages.hpp"

#include <algorithm>

#include "link/link.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::core {

namespace {

// Each value is the first byte of a frame, so changing one breaks every peer that still uses the
// old number. Add a new kind here, in decode_fields, in Encoder and in the table of message_kind.
enum Kind : std::uint8_t {
    kHello = 1,
    kItemStart = 2,
    kStreamData = 3,
    kClassDone = 4,
    kGetItem = 5,
    kJournalPush = 6,
    kEntryAck = 7,
    kErrorReport = 8,
    kPing = 9,
    kPong = 10,
    kBye = 11,
    kCrumbPush = 12,
    kCrumbAck = 13,
    kStepUpRequest = 14,
    kStepUpAnswer = 15,
    kItemListed = 16,
    kRangeRequest = 17,
    kRangeStart = 18,
    kPasskeyRequest = 19,
    kPasskeyAnswer = 20,
    kItemGone = 21,
    kTransferHello = 48,
    kFileOffer = 49,
    kOfferAnswer = 50,
    kFileData = 51,
    kFileEnd = 52,
    kFileResult = 53,
};

// Both forms of the hello share one kind byte; the form byte after the version tells them apart.
constexpr std::uint8_t kFormComputer = 1;
constexpr std::uint8_t kFormPhone = 2;
constexpr std::uint8_t kChangePut = 1;
constexpr std::uint8_t kChangeDelete = 2;

constexpr auto kUnsupportedVersion = CoreError::rejected("unsupported protocol version");
// The decoder and the encoder share the three size errors, so an oversized message is refused with
// the same error whichever side notices it.
constexpr auto kItemTooLarge = CoreError::rejected("item too large");
constexpr auto kJournalTooLarge = CoreError::rejected("journal entry too large");
constexpr auto kCrumbTooLarge = CoreError::rejected("crumb too large");

// ---- decoding -------------------------------------------------------------------------------

Result<bool> read_flag(ByteReader& in) {
    // Only 0 and 1 pass, so a flag has one encoding per value; a byte of 2 is a format error and
    // is not taken as true.
    auto byte = ORVA_TRY(in.u8());
    if (byte > 1) return fail(CoreError::format());
    return byte == 1;
}

// The text is borrowed from the frame, but the message must outlive it: run_link_reader frees the
// plaintext before it forwards the message. Hence the SecretString.
Result<SecretString> read_name(ByteReader& in) { return SecretString(ORVA_TRY(read_str16(in))); }

// Takes everything left in the frame as the field, because such fields carry no length of their
// own. It therefore has to be the last read of a message, and a field with no bytes is refused.
Result<SecretBytes> read_rest(ByteReader& in, std::size_t max) {
    if (in.remaining() < 1 || in.remaining() > max) return fail(CoreError::format());
    return take_bytes(in, in.remaining());
}

Result<WireMessage> decode_hello(ByteReader& in) {
    auto version = ORVA_TRY(in.u8());
    // Testing the version first gives a peer of another version the version error, even if the
    // rest of its hello is laid out differently.
    if (version != kProtocolVersion) return fail(kUnsupportedVersion);
    auto form = ORVA_TRY(in.u8());
    if (form == kFormComputer) {
        HelloComputer m;
        m.device_id = ORVA_TRY(in.array<16>());
        m.device_key = ORVA_TRY(in.array<32>());
        auto flags = ORVA_TRY(in.u8());
        // Bit 0 is strict and bit 1 is long_code, so 3 is the highest value with known bits. A
        // byte of 2 gives strict false and long_code true; a byte of 4 is refused.
        if (flags > 3) return fail(CoreError::format());
        m.strict = (flags & 1) != 0;
        m.long_code = (flags & 2) != 0;
        return m;
    }
    if (form == kFormPhone) {
        HelloPhone m;
        m.wallet_key = ORVA_TRY(in.array<32>());
        m.last_sequence = ORVA_TRY(in.u64());
        m.guest = ORVA_TRY(read_flag(in));
        return m;
    }
    return fail(CoreError::format());
}

// `PasskeyRequest` and `PasskeyAnswer`: a request id, then a record of 1 to 8,192 bytes.
template <typename Message>
Result<WireMessage> decode_passkey(ByteReader& in) {
    Message m;
    m.request_id = ORVA_TRY(in.u32());
    // The record runs to the end of the frame, so the request id has to be read before it.
    m.record = ORVA_TRY(read_rest(in, kMaxPasskeyRecordBytes));
    return m;
}

// Reads the fields of one kind in the order in which Encoder writes them. It does not look for
// bytes left over after the last field; decode_message does that for all kinds.
Result<WireMessage> decode_fields(std::uint8_t kind, ByteReader& in) {
    switch (kind) {
        case kHello: return decode_hello(in);
        case kItemStart: {
            ItemStart m;
            m.stream_id = ORVA_TRY(in.u32());
            m.request_id = ORVA_TRY(in.u32());
            m.item_id = ORVA_TRY(in.u32());
            m.item_class = ORVA_TRY(in.u8());
            m.size = ORVA_TRY(in.u32());
            // A size equal to the limit passes, and so does 0, unlike the lengths of range
            // messages. The size only announces the item; its bytes are not in this frame.
            if (m.size > kMaxItemBytes) return fail(kItemTooLarge);
            m.name = ORVA_TRY(read_name(in));
            return m;
        }
        case kStreamData: {
            StreamData m;
            m.stream_id = ORVA_TRY(in.u32());
            m.data = ORVA_TRY(read_rest(in, kMaxStreamDataBytes));
            return m;
        }
        case kClassDone: return ClassDone{ORVA_TRY(in.u8())};
        case kGetItem: {
            GetItem m;
            m.request_id = ORVA_TRY(in.u32());
            m.item_id = ORVA_TRY(in.u32());
            return m;
        }
        case kJournalPush: {
            JournalPush m;
            m.sequence = ORVA_TRY(in.u64());
            m.stream_id = ORVA_TRY(in.u32());
            auto change = ORVA_TRY(in.u8());
            // Once this test has passed the byte is 1 or 2, so a single bool can hold it: 2
            // becomes is_delete true and 1 becomes false.
            if (change != kChangePut && change != kChangeDelete) return fail(CoreError::format());
            m.is_delete = change == kChangeDelete;
            m.item_id = ORVA_TRY(in.u32());
            m.item_class = ORVA_TRY(in.u8());
            m.size = ORVA_TRY(in.u32());
            if (m.size > kMaxJournalPayloadBytes) return fail(kJournalTooLarge);
            m.name = ORVA_TRY(read_name(in));
            return m;
        }
        case kEntryAck: {
            EntryAck m;
            m.sequence = ORVA_TRY(in.u64());
            m.item_id = ORVA_TRY(in.u32());
            return m;
        }
        case kErrorReport: {
            ErrorReport m;
            // Subject and code are passed on as read, even when error_report has no name for them,
            // so whoever handles the message needs a branch for unknown values. The reason of Bye
            // is passed on in the same way.
            m.subject = ORVA_TRY(in.u8());
            m.id = ORVA_TRY(in.u64());
            m.code = ORVA_TRY(in.u8());
            m.fatal = ORVA_TRY(read_flag(in));
            return m;
        }
        case kPing: return Ping{ORVA_TRY(in.u64())};
        case kPong: return Pong{ORVA_TRY(in.u64())};
        case kBye: return Bye{ORVA_TRY(in.u8())};
        case kCrumbPush: {
            CrumbPush m;
            m.stream_id = ORVA_TRY(in.u32());
            m.size = ORVA_TRY(in.u32());
            if (m.size > kMaxCrumbBytes) return fail(kCrumbTooLarge);
            return m;
        }
        case kCrumbAck: {
            CrumbAck m;
            m.stream_id = ORVA_TRY(in.u32());
            m.status = ORVA_TRY(in.u8());
            // The statuses run from 0 to 2 without a gap, so one upper bound is enough; 3 is
            // refused. A new status has to extend the range and move this bound, here and in the
            // encoder.
            if (m.status > crumb_status::kRefused) return fail(CoreError::format());
            m.item_id = ORVA_TRY(in.u32());
            return m;
        }
        case kStepUpRequest: {
            StepUpRequest m;
            m.request_id = ORVA_TRY(in.u32());
            auto host = ORVA_TRY(read_str16(in));
            // read_str16 allows 1,024 bytes of any valid UTF-8; this narrows the text to 253 bytes
            // of the host-name alphabet.
            if (!is_host_name(host)) return fail(CoreError::format());
            // The message needs its own string, because the view points into the frame.
            m.host = std::string(host);
            return m;
        }
        case kStepUpAnswer: {
            StepUpAnswer m;
            m.request_id = ORVA_TRY(in.u32());
            m.approved = ORVA_TRY(read_flag(in));
            return m;
        }
        case kItemListed: {
            ItemListed m;
            m.item_id = ORVA_TRY(in.u32());
            m.item_class = ORVA_TRY(in.u8());
            // This size has 64 bits and no upper limit, so a listing can announce an item larger
            // than ItemStart could carry.
            m.size = ORVA_TRY(in.u64());
            m.name = ORVA_TRY(read_name(in));
            return m;
        }
        case kRangeRequest: {
            RangeRequest m;
            m.request_id = ORVA_TRY(in.u32());
            m.item_id = ORVA_TRY(in.u32());
            m.offset = ORVA_TRY(in.u64());
            m.length = ORVA_TRY(in.u32());
            // A length of 0 or over 4,194,304 is refused. The offset is not compared with
            // anything, because the size of the item is not known here.
            if (m.length == 0 || m.length > kMaxRangeBytes) return fail(CoreError::format());
            return m;
        }
        case kRangeStart: {
            RangeStart m;
            m.stream_id = ORVA_TRY(in.u32());
            m.request_id = ORVA_TRY(in.u32());
            m.item_id = ORVA_TRY(in.u32());
            m.offset = ORVA_TRY(in.u64());
            m.length = ORVA_TRY(in.u32());
            if (m.length == 0 || m.length > kMaxRangeBytes) return fail(CoreError::format());
            return m;
        }
        case kPasskeyRequest: return decode_passkey<PasskeyRequest>(in);
        case kPasskeyAnswer: return decode_passkey<PasskeyAnswer>(in);
        case kItemGone: {
            ItemGone m{ORVA_TRY(in.u32())};
            // Item id 0 is refused for this kind, here and in the encoder; the other kinds with an
            // item id let 0 through.
            if (m.item_id == 0) return fail(CoreError::format());
            return m;
        }
        case kTransferHello: return TransferHello{ORVA_TRY(in.array<16>())};
        case kFileOffer: {
            FileOffer m;
            m.size = ORVA_TRY(in.u32());
            // An empty file cannot be offered: the size must be 1 to 67,108,864 bytes.
            if (m.size == 0 || m.size > kMaxOfferedFileBytes) return fail(CoreError::format());
            m.sha256 = ORVA_TRY(in.array<32>());
            auto name = ORVA_TRY(read_str16(in));
            if (!is_file_name(name)) return fail(CoreError::format());
            m.name = std::string(name);
            return m;
        }
        case kOfferAnswer: return OfferAnswer{ORVA_TRY(read_flag(in))};
        case kFileData: return FileData{ORVA_TRY(read_rest(in, kMaxFileDataBytes))};
        // There is nothing to read after the kind byte, and decode_message refuses the frame if
        // more follows.
        case kFileEnd: return FileEnd{};
        case kFileResult: return FileResult{ORVA_TRY(read_flag(in))};
        default: return fail(CoreError::format());
    }
}

// ---- encoding -------------------------------------------------------------------------------

// Starts a buffer of the message's exact size with its kind byte.
SecretBytes start(std::uint8_t kind, std::size_t size) {
    SecretBytes out;
    // Reserving before the first byte is written lets the put calls append without moving the
    // buffer. The size passed in has to count the kind byte and every field; too small a number
    // would make the buffer grow and be copied.
    out.reserve(size);
    out.assign(1, kind);
    return out;
}

/// A u16-length text.
void put_text16(SecretBytes& out, std::string_view text) { put_bytes16(out, as_bytes(text)); }

// Applies the limits of read_str16 before sending, so that the peer does not refuse the text. An
// empty text passes.
Status check_text(std::string_view text) {
    if (text.size() > kMaxTextBytes || !is_valid_utf8(text)) return fail(CoreError::format());
    return {};
}

// Holds a record to the same 1 to 8,192 bytes that decode_passkey accepts.
Status check_record(ByteView record) {
    if (record.empty() || record.size() > kMaxPasskeyRecordBytes) return fail(CoreError::format());
    return {};
}

// The visitor for encode_message, with one overload per message type; a type in WireMessage
// without an overload does not compile. Each overload with limits tests them before it calls
// start, so a refused message allocates no buffer. The number given to start is the kind byte plus
// the fixed fields, plus 2 for the length in front of a text, plus the bytes of any variable part.
struct Encoder {
    Result<SecretBytes> operator()(const HelloComputer& m) const {
        // 52 is 1 for the kind, 1 for the version, 1 for the form, 16 for the id, 32 for the key
        // and 1 for the flags.
        auto out = start(kHello, 52);
        put_u8(out, kProtocolVersion);
        put_u8(out, kFormComputer);
        put_bytes(out, m.device_id);
        put_bytes(out, m.device_key);
        // Packs the bits as decode_hello unpacks them: strict alone gives 1, long_code alone 2,
        // both 3.
        put_u8(out, static_cast<std::uint8_t>((m.strict ? 1 : 0) | (m.long_code ? 2 : 0)));
        return out;
    }
    Result<SecretBytes> operator()(const HelloPhone& m) const {
        auto out = start(kHello, 44);
        put_u8(out, kProtocolVersion);
        put_u8(out, kFormPhone);
        put_bytes(out, m.wallet_key);
        put_u64(out, m.last_sequence);
        put_u8(out, m.guest ? 1 : 0);
        return out;
    }
    Result<SecretBytes> operator()(const ItemStart& m) const {
        // A name over 1,024 bytes is refused here as too large, which leaves check_text only the
        // UTF-8 test to decide.
        if (m.name.size() > kMaxTextBytes || m.size > kMaxItemBytes) return fail(kItemTooLarge);
        ORVA_TRY(check_text(m.name.view()));
        // 20 is 1 for the kind, three ids of 4, 1 for the class, 4 for the size and 2 for the
        // length of the name.
        auto out = start(kItemStart, 20 + m.name.size());
        put_u32(out, m.stream_id);
        put_u32(out, m.request_id);
        put_u32(out, m.item_id);
        put_u8(out, m.item_class);
        put_u32(out, m.size);
        put_text16(out, m.name.view());
        return out;
    }
    // Delegates so that the limits and layout of stream data stand in one place, shared with
    // send_stream_chunk.
    Result<SecretBytes> operator()(const StreamData& m) const { return encode_stream_data(m.stream_id, m.data); }
    Result<SecretBytes> operator()(const ClassDone& m) const {
        auto out = start(kClassDone, 2);
        put_u8(out, m.item_class);
        return out;
    }
    Result<SecretBytes> operator()(const GetItem& m) const {
        auto out = start(kGetItem, 9);
        put_u32(out, m.request_id);
        put_u32(out, m.item_id);
        return out;
    }
    Result<SecretBytes> operator()(const JournalPush& m) const {
        if (m.name.size() > kMaxTextBytes || m.size > kMaxJournalPayloadBytes) return fail(kJournalTooLarge);
        ORVA_TRY(check_text(m.name.view()));
        // 25 is 1 for the kind, 8 for the sequence, 4 for the stream, 1 for the change, 4 for the
        // item, 1 for the class, 4 for the size and 2 for the name's length.
        auto out = start(kJournalPush, 25 + m.name.size());
        put_u64(out, m.sequence);
        put_u32(out, m.stream_id);
        put_u8(out, m.is_delete ? kChangeDelete : kChangePut);
        put_u32(out, m.item_id);
        put_u8(out, m.item_class);
        put_u32(out, m.size);
        put_text16(out, m.name.view());
        return out;
    }
    Result<SecretBytes> operator()(const EntryAck& m) const {
        auto out = start(kEntryAck, 13);
        put_u64(out, m.sequence);
        put_u32(out, m.item_id);
        return out;
    }
    Result<SecretBytes> operator()(const ErrorReport& m) const {
        auto out = start(kErrorReport, 12);
        put_u8(out, m.subject);
        put_u64(out, m.id);
        put_u8(out, m.code);
        put_u8(out, m.fatal ? 1 : 0);
        return out;
    }
    Result<SecretBytes> operator()(const Ping& m) const {
        auto out = start(kPing, 9);
        put_u64(out, m.counter);
        return out;
    }
    Result<SecretBytes> operator()(const Pong& m) const {
        auto out = start(kPong, 9);
        put_u64(out, m.counter);
        return out;
    }
    Result<SecretBytes> operator()(const Bye& m) const {
        auto out = start(kBye, 2);
        put_u8(out, m.reason);
        return out;
    }
    Result<SecretBytes> operator()(const CrumbPush& m) const {
        if (m.size > kMaxCrumbBytes) return fail(kCrumbTooLarge);
        auto out = start(kCrumbPush, 9);
        put_u32(out, m.stream_id);
        put_u32(out, m.size);
        return out;
    }
    Result<SecretBytes> operator()(const CrumbAck& m) const {
        if (m.status > crumb_status::kRefused) return fail(CoreError::format());
        auto out = start(kCrumbAck, 10);
        put_u32(out, m.stream_id);
        put_u8(out, m.status);
        put_u32(out, m.item_id);
        return out;
    }
    Result<SecretBytes> operator()(const StepUpRequest& m) const {
        if (!is_host_name(m.host)) return fail(CoreError::format());
        // 7 is the kind byte, a 4-byte id and a 2-byte length, so a host of 11 bytes makes a frame
        // of 18.
        auto out = start(kStepUpRequest, 7 + m.host.size());
        put_u32(out, m.request_id);
        put_text16(out, m.host);
        return out;
    }
    Result<SecretBytes> operator()(const StepUpAnswer& m) const {
        auto out = start(kStepUpAnswer, 6);
        put_u32(out, m.request_id);
        put_u8(out, m.approved ? 1 : 0);
        return out;
    }
    Result<SecretBytes> operator()(const ItemListed& m) const {
        ORVA_TRY(check_text(m.name.view()));
        // The 16 fixed bytes include 8 for the size, where ItemStart spends 4.
        auto out = start(kItemListed, 16 + m.name.size());
        put_u32(out, m.item_id);
        put_u8(out, m.item_class);
        put_u64(out, m.size);
        put_text16(out, m.name.view());
        return out;
    }
    Result<SecretBytes> operator()(const RangeRequest& m) const {
        if (m.length == 0 || m.length > kMaxRangeBytes) return fail(CoreError::format());
        auto out = start(kRangeRequest, 21);
        put_u32(out, m.request_id);
        put_u32(out, m.item_id);
        put_u64(out, m.offset);
        put_u32(out, m.length);
        return out;
    }
    Result<SecretBytes> operator()(const RangeStart& m) const {
        if (m.length == 0 || m.length > kMaxRangeBytes) return fail(CoreError::format());
        // Four bytes more than RangeRequest, for the id of the stream that the bytes will follow
        // on.
        auto out = start(kRangeStart, 25);
        put_u32(out, m.stream_id);
        put_u32(out, m.request_id);
        put_u32(out, m.item_id);
        put_u64(out, m.offset);
        put_u32(out, m.length);
        return out;
    }
    Result<SecretBytes> operator()(const PasskeyRequest& m) const {
        return passkey(kPasskeyRequest, m.request_id, m.record);
    }
    Result<SecretBytes> operator()(const PasskeyAnswer& m) const {
        return passkey(kPasskeyAnswer, m.request_id, m.record);
    }
    Result<SecretBytes> operator()(const ItemGone& m) const {
        if (m.item_id == 0) return fail(CoreError::format());
        auto out = start(kItemGone, 5);
        put_u32(out, m.item_id);
        return out;
    }
    Result<SecretBytes> operator()(const TransferHello& m) const {
        auto out = start(kTransferHello, 17);
        put_bytes(out, m.transfer_id);
        return out;
    }
    Result<SecretBytes> operator()(const FileOffer& m) const {
        // The name test also caps it at 255 bytes, well within its 2-byte length.
        if (m.size == 0 || m.size > kMaxOfferedFileBytes || !is_file_name(m.name)) return fail(CoreError::format());
        // 39 is 1 for the kind, 4 for the size, 32 for the hash and 2 for the name's length; a
        // name of 10 bytes makes 49.
        auto out = start(kFileOffer, 39 + m.name.size());
        put_u32(out, m.size);
        put_bytes(out, m.sha256);
        put_text16(out, m.name);
        return out;
    }
    Result<SecretBytes> operator()(const OfferAnswer& m) const {
        auto out = start(kOfferAnswer, 2);
        put_u8(out, m.accepted ? 1 : 0);
        return out;
    }
    Result<SecretBytes> operator()(const FileData& m) const {
        // Empty data is refused because read_rest would refuse it on the other side.
        if (m.data.empty() || m.data.size() > kMaxFileDataBytes) return fail(CoreError::format());
        auto out = start(kFileData, 1 + m.data.size());
        put_bytes(out, m.data);
        return out;
    }
    Result<SecretBytes> operator()(const FileEnd&) const { return start(kFileEnd, 1); }
    Result<SecretBytes> operator()(const FileResult& m) const {
        auto out = start(kFileResult, 2);
        put_u8(out, m.kept ? 1 : 0);
        return out;
    }

    // Writes both passkey messages, which differ only in their kind byte. The largest result is 5
    // + 8,192 = 8,197 bytes.
    static Result<SecretBytes> passkey(std::uint8_t kind, std::uint32_t request_id, ByteView record) {
        ORVA_TRY(check_record(record));
        auto out = start(kind, 5 + record.size());
        put_u32(out, request_id);
        put_bytes(out, record);
        return out;
    }
};

}  // namespace

std::uint8_t message_kind(const WireMessage& message) {
    // Indexed by the position of the type in WireMessage, so the entries must stand in the same
    // order as its types. kHello comes twice because the first two types share it. Position 22,
    // TransferHello, gives 48.
    static constexpr std::uint8_t kinds[] = {
        kHello,         kHello,         kItemStart,  kStreamData,   kClassDone,  kGetItem,        kJournalPush,
        kEntryAck,      kErrorReport,   kPing,       kPong,         kBye,        kCrumbPush,      kCrumbAck,
        kStepUpRequest, kStepUpAnswer,  kItemListed, kRangeRequest, kRangeStart, kPasskeyRequest, kPasskeyAnswer,
        kItemGone,      kTransferHello, kFileOffer,  kOfferAnswer,  kFileData,   kFileEnd,        kFileResult,
    };
    // This compares only the counts. It catches a type added without an entry, but not two entries
    // in the wrong order.
    static_assert(std::size(kinds) == std::variant_size_v<WireMessage>);
    return kinds[message.index()];
}

Result<WireMessage> decode_message(ByteView frame) {
    ByteReader in(frame);
    auto kind = ORVA_TRY(in.u8());
    auto message = ORVA_TRY(decode_fields(kind, in));
    // Each kind has to use up its frame exactly: a Ping is 9 bytes, and a tenth makes it a format
    // error.
    if (!in.at_end()) return fail(CoreError::format());
    return message;
}

Result<SecretBytes> encode_message(const WireMessage& message) {
    auto out = ORVA_TRY(std::visit(Encoder{}, message));
    // Only the variable-length kinds could grow past a frame; the buffer wipes itself when freed.
    if (out.size() > kMaxMessageBytes) return fail(CoreError::format());
    return out;
}

Result<SecretBytes> encode_stream_data(std::uint32_t stream_id, ByteView data) {
    // The upper limit of 65,514 plus the 5 bytes of kind and stream id is exactly the frame limit
    // of 65,519. send_stream_chunk does not go through encode_message, so this test is what keeps
    // its frames within that limit.
    if (data.empty() || data.size() > kMaxStreamDataBytes) return fail(CoreError::format());
    auto out = start(kStreamData, 5 + data.size());
    put_u32(out, stream_id);
    put_bytes(out, data);
    return out;
}

Result<std::string_view> read_str16(ByteReader& reader) { return reader.text16(kMaxTextBytes); }

bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    for (char ch : text) {
        // Upper case fails, so a name has to be in lower case before it gets here. A colon fails
        // too, which keeps out a host with a port.
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_file_name(std::string_view text) {
    // The limit counts bytes and not characters, so letters of two bytes use it up twice as fast.
    // The empty test must come first, because front() needs at least one character.
    if (text.empty() || text.size() > 255 || text.front() == '.') return false;
    for (std::size_t at = 0; at < text.size();) {
        auto ch = decode_utf8_char(text, at);
        if (!ch.valid || !is_name_char(ch.code_point)) return false;
        // Steps over a whole character, so a letter of two bytes moves the position from 0 to 2.
        // An invalid sequence has already returned, and its length is never used.
        at += ch.length;
    }
    return true;
}

Status send_message(LinkWriter& writer, const WireMessage& message) {
    // An encoding error returns here, before the link is used.
    auto encoded = ORVA_TRY(encode_message(message));
    return link_send(writer, encoded);
}

Result<std::size_t> send_stream_chunk(LinkWriter& writer, std::uint32_t stream_id, ByteView buffer,
                                      std::size_t position) {
    // This also refuses an empty buffer at any position, and it keeps the subtraction below from
    // wrapping around.
    if (position >= buffer.size()) return fail(CoreError::format());
    // A buffer of 40,000 bytes goes out in three calls: the positions returned are 16,384, 32,768
    // and 40,000, and the last piece has 7,232 bytes. The caller stops when the position equals
    // the buffer's length.
    std::size_t length = std::min(kStreamChunkBytes, buffer.size() - position);
    auto encoded = ORVA_TRY(encode_stream_data(stream_id, buffer.subspan(position, length)));
    // The new position is given only once the link has taken the piece; on an error the caller
    // gets no position to go on from.
    ORVA_TRY(link_send(writer, encoded));
    return position + length;
}

}  // namespace orva::core
