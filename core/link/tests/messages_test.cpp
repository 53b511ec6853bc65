// ctest-labels: threads
#include "link/messages.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "link/link.hpp"
#include "support/hex.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"

using namespace orva::core;
using orva::test::from_hex;

namespace {

SecretBytes secret_hex(std::string_view hex) { return to_secret(from_hex(hex)); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The text's byte count goes first as a u16, then the bytes themselves, so "x" becomes 0001 78.
// The cast keeps just the low 16 bits, so a text must stay under 65,536 bytes for the prefix to be
// true; the longest one used here is 1,025.
Bytes str16(std::string_view text) {
    Bytes out;
    put_u16(out, static_cast<std::uint16_t>(text.size()));
    auto b = as_bytes(text);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Gives each byte of a fixed-size field its own value, so a swapped or shifted byte shows up in a
// comparison. N has to be given explicitly because it appears only in the return type;
// counting<16>(0x80) yields 80 to 8f, and the cast wraps past ff.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t first) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

// Brings an encoded message back to ordinary Bytes, the type in which the tables hold their
// expected values, so that the two can be compared directly.
Bytes plain(const SecretBytes& b) { return to_plain(b); }

// These errors are compared whole, text included, so changing a message in the codec fails the
// tables below. They stand apart from the plain format error: an unsupported version or an
// oversized item, journal entry or crumb gets its own answer, while other malformed input shares
// one.
const auto kUnsupported = CoreError::rejected("unsupported protocol version");
const auto kItemTooLarge = CoreError::rejected("item too large");
const auto kJournalTooLarge = CoreError::rejected("journal entry too large");
const auto kCrumbTooLarge = CoreError::rejected("crumb too large");

}  // namespace

// Every kind, encoded byte for byte, and decoded back to the same message.
TEST(Messages, EveryKindByteForByte) {
    struct Case {
        WireMessage message;
        Bytes bytes;
    };
    // Numbers are written big-endian at fixed widths, and texts carry a u16 length. ItemStart{1,
    // 2, 3, 4, 5, name} is the kind 02, three u32 values, one byte 04, a u32 5, then 0010 and the
    // 16 bytes of the name. Stream, file and passkey payloads have no length of their own and run
    // to the end of the message. The computer hello packs its two bools into one byte, the first
    // as 1 and the second as 2, while the journal bool is written as 01 for false and 02 for true.
    const Case cases[] = {
        {HelloComputer{counting<16>(0x00), counting<32>(0x20), true, false},
         from_hex("01 02 01 000102030405060708090a0b0c0d0e0f"
                  "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f 01")},
        {HelloComputer{counting<16>(0x00), counting<32>(0x20), false, true},
         from_hex("01 02 01 000102030405060708090a0b0c0d0e0f"
                  "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f 02")},
        {HelloPhone{counting<32>(0x40), 0x0102030405060708, true},
         from_hex("01 02 02 404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
                  "0102030405060708 01")},
        {ItemStart{1, 2, 3, 4, 5, SecretString("wallet/bookmarks")},
         cat({from_hex("02 00000001 00000002 00000003 04 00000005"), str16("wallet/bookmarks")})},
        {StreamData{7, secret_hex("aabbcc")}, from_hex("03 00000007 aabbcc")},
        {ClassDone{255}, from_hex("04 ff")},
        {GetItem{9, 10}, from_hex("05 00000009 0000000a")},
        {JournalPush{0x1122334455667788, 3, false, 0, 1, 2, SecretString("wallet/notes")},
         cat({from_hex("06 1122334455667788 00000003 01 00000000 01 00000002"), str16("wallet/notes")})},
        {JournalPush{2, 4, true, 17, 0, 0, SecretString("")},
         from_hex("06 0000000000000002 00000004 02 00000011 00 00000000 0000")},
        {EntryAck{5, 6}, from_hex("07 0000000000000005 00000006")},
        {ErrorReport{2, 9, 3, true}, from_hex("08 02 0000000000000009 03 01")},
        {Ping{42}, from_hex("09 000000000000002a")},
        {Pong{42}, from_hex("0a 000000000000002a")},
        {Bye{bye::kGuestTimeUp}, from_hex("0b 06")},
        {CrumbPush{8, 176}, from_hex("0c 00000008 000000b0")},
        {CrumbAck{8, crumb_status::kAlreadyApplied, 12}, from_hex("0d 00000008 01 0000000c")},
        {StepUpRequest{3, "bank.example"}, cat({from_hex("0e 00000003"), str16("bank.example")})},
        {StepUpAnswer{3, true}, from_hex("0f 00000003 01")},
        {ItemListed{20, 5, 0x100000000, SecretString("portable/x")},
         cat({from_hex("10 00000014 05 0000000100000000"), str16("portable/x")})},
        {RangeRequest{4, 20, 1024, 4194304}, from_hex("11 00000004 00000014 0000000000000400 00400000")},
        {RangeStart{11, 4, 20, 1024, 1}, from_hex("12 0000000b 00000004 00000014 0000000000000400 00000001")},
        {PasskeyRequest{6, secret_hex("4f52574131")}, from_hex("13 00000006 4f52574131")},
        {PasskeyAnswer{6, secret_hex("4f52574231")}, from_hex("14 00000006 4f52574231")},
        {ItemGone{21}, from_hex("15 00000015")},
        {TransferHello{counting<16>(0x80)}, from_hex("30 808182838485868788898a8b8c8d8e8f")},
        {FileOffer{100, counting<32>(0), "photo.jpg"},
         cat({from_hex("31 00000064 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
              str16("photo.jpg")})},
        {OfferAnswer{true}, from_hex("32 01")},
        {FileData{secret_hex("01")}, from_hex("33 01")},
        {FileEnd{}, from_hex("34")},
        {FileResult{false}, from_hex("35 00")},
    };
    // Collects variant indexes, not kind bytes, because both hello types start with 01 and differ
    // in their third byte. Counting kind bytes would come out one short of the number of message
    // types.
    std::set<std::size_t> kinds_seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(hex_lower(c.bytes));
        kinds_seen.insert(c.message.index());
        auto encoded = encode_message(c.message);
        // A fatal check, since the next lines dereference the result, and reading an empty
        // expected value would be undefined.
        ASSERT_TRUE(encoded) << encoded.error().debug();
        EXPECT_EQ(plain(*encoded), c.bytes);
        EXPECT_EQ(message_kind(c.message), c.bytes[0]);
        auto decoded = decode_message(c.bytes);
        ASSERT_TRUE(decoded) << decoded.error().debug();
        EXPECT_EQ(*decoded, c.message);
    }
    // Ties the table to the variant: adding a type to WireMessage without a row here makes the set
    // smaller than the variant and fails the test.
    EXPECT_EQ(kinds_seen.size(), std::variant_size_v<WireMessage>);
}

TEST(Messages, DecodeTable) {
    const std::string name1024(1024, 'n');
    // 1,023 letters plus one ff byte make exactly 1,024 bytes, the longest name allowed, so a
    // refusal comes from the broken UTF-8 and not from the length.
    std::string bad_utf8_1024(1023, 'n');
    bad_utf8_1024 += '\xff';
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<CoreError> error;  // none: decodes
    };
    auto fmt = CoreError::format();
    // Stops right after the size field, so a case can add a name or leave it out. Without a name,
    // 1,073,741,825 must still give the "too large" error, which fixes the order in the decoder:
    // the size is judged before the name is read.
    auto item_start = [](std::uint32_t size) {
        Bytes b = from_hex("02 00000001 00000000 00000001 01");
        put_u32(b, size);
        return b;
    };
    // Takes the change byte and the size as they are, so values the encoder would not write can be
    // tried. As with items, 16,777,217 without a name must be reported as too large and not as a
    // cut-off message.
    auto journal_push = [](std::uint8_t change, std::uint32_t size) {
        Bytes b = from_hex("06 0000000000000001 00000001");
        b.push_back(change);
        Bytes rest = from_hex("00000000 01");
        b.insert(b.end(), rest.begin(), rest.end());
        put_u32(b, size);
        return b;
    };
    auto range_request = [](std::uint32_t length) {
        Bytes b = from_hex("11 00000001 00000002 0000000000000000");
        put_u32(b, length);
        return b;
    };
    auto range_start = [](std::uint32_t length) {
        Bytes b = from_hex("12 00000001 00000001 00000002 0000000000000000");
        put_u32(b, length);
        return b;
    };
    // Five bytes come first, the kind and a u32 id of 1, then n filler bytes. Kinds 19 and 20 are
    // 13 and 14 in hex, and n = 0 leaves a message that ends after the id, which is refused.
    auto passkey = [](std::uint8_t kind, std::size_t n) {
        Bytes b{kind, 0, 0, 0, 1};
        b.resize(5 + n, 0x4f);
        return b;
    };
    // The resize counts the 5 header bytes, so n is the payload size alone. With n = 65,514 the
    // whole message is 65,519 bytes, the largest accepted.
    auto stream = [](std::size_t n) {
        Bytes b = from_hex("03 00000001");
        b.resize(5 + n, 0xaa);
        return b;
    };
    auto file_data = [](std::size_t n) {
        Bytes b{51};
        b.resize(1 + n, 0xaa);
        return b;
    };
    // Kind, u32 size and a 32-byte field make 1 + 4 + 32 = 37 bytes, and the resize fills the
    // 32-byte field with 11. The name follows with its own length prefix.
    auto file_offer = [](std::uint32_t size, std::string_view name) {
        Bytes b{49};
        put_u32(b, size);
        b.resize(37, 0x11);
        return cat({b, str16(name)});
    };
    auto step_up = [](std::string_view host) { return cat({from_hex("0e 00000001"), str16(host)}); };
    auto with_name = [](Bytes head, std::string_view name) { return cat({head, str16(name)}); };
    // Three leading bytes plus the 16-byte and 32-byte fields make 51, one short of a whole
    // computer hello. Cases add the flags byte to reach 52, use it as it is for the short form, or
    // add two bytes to overrun.
    Bytes hello_computer = from_hex("01 02 01");
    hello_computer.resize(51, 0);
    // Limits are tried on both sides, the last accepted value next to the first refused one. The
    // unknown kinds 22, 47 and 54 sit right beside the used ranges 1 to 21 and 48 to 53. The
    // version is judged before the rest of the hello: 01 03 alone is already unsupported, while 01
    // 02 alone is merely cut short. In the phone hello with guest 2 the length is right, 3 + 40 +
    // 1 = 44 bytes, so the bool is what fails.
    const Case cases[] = {
        {"empty", {}, fmt},
        {"kind 0", from_hex("00"), fmt},
        {"kind 22", from_hex("16"), fmt},
        {"kind 47", from_hex("2f"), fmt},
        {"kind 54", from_hex("36"), fmt},
        {"kind 255", from_hex("ff"), fmt},
        {"hello alone", from_hex("01"), fmt},
        {"hello version 3 alone", from_hex("01 03"), kUnsupported},
        {"hello version 1 with a full body", cat({from_hex("01 01 01"), Bytes(49, 0)}), kUnsupported},
        {"hello version 2 alone", from_hex("01 02"), fmt},
        {"hello form 3", cat({from_hex("01 02 03"), Bytes(49, 0)}), fmt},
        {"computer hello flags 3", cat({hello_computer, from_hex("03")}), std::nullopt},
        {"computer hello flags 4", cat({hello_computer, from_hex("04")}), fmt},
        {"computer hello short", hello_computer, fmt},
        {"computer hello 53 bytes", cat({hello_computer, from_hex("00 00")}), fmt},
        {"phone hello guest 2", cat({from_hex("01 02 02"), Bytes(40, 0), from_hex("02")}), fmt},
        {"phone hello 44 bytes", cat({from_hex("01 02 02"), Bytes(41, 0)}), std::nullopt},
        {"phone hello 45 bytes", cat({from_hex("01 02 02"), Bytes(42, 0)}), fmt},
        {"item of 1 GiB", with_name(item_start(1073741824), "x"), std::nullopt},
        {"item of 1 GiB + 1, no name", item_start(1073741825), kItemTooLarge},
        {"item without its name", item_start(1), fmt},
        {"item name of 1,024 bytes", with_name(item_start(1), name1024), std::nullopt},
        {"item name of 1,025 bytes", with_name(item_start(1), name1024 + "n"), fmt},
        {"item name not UTF-8", with_name(item_start(1), bad_utf8_1024), fmt},
        {"item name length past the end", cat({item_start(1), from_hex("0003 6162")}), fmt},
        {"item with a trailing byte", cat({with_name(item_start(1), "x"), from_hex("00")}), fmt},
        {"stream id only", from_hex("03 00000001"), fmt},
        {"stream of 1 byte", stream(1), std::nullopt},
        {"stream of 65,514 bytes", stream(65514), std::nullopt},
        {"stream of 65,515 bytes", stream(65515), fmt},
        {"journal change kind 3", with_name(journal_push(3, 1), "x"), fmt},
        {"journal change kind 0", with_name(journal_push(0, 1), "x"), fmt},
        {"journal of 16 MiB", with_name(journal_push(1, 16777216), "x"), std::nullopt},
        {"journal of 16 MiB + 1, no name", journal_push(1, 16777217), kJournalTooLarge},
        {"crumb of 16 MiB", from_hex("0c 00000001 01000000"), std::nullopt},
        {"crumb of 16 MiB + 1", from_hex("0c 00000001 01000001"), kCrumbTooLarge},
        {"crumb ack status 2", from_hex("0d 00000001 02 00000000"), std::nullopt},
        {"crumb ack status 3", from_hex("0d 00000001 03 00000000"), fmt},
        {"error report fatal 2", from_hex("08 07 0000000000000001 63 02"), fmt},
        {"error report any subject and code", from_hex("08 07 0000000000000001 63 00"), std::nullopt},
        {"step-up host of 253", step_up(std::string(253, 'a')), std::nullopt},
        {"step-up host of 254", step_up(std::string(254, 'a')), fmt},
        {"step-up host upper case", step_up("Bank.example"), fmt},
        {"step-up host underscore", step_up("my_bank.example"), fmt},
        {"step-up empty host", step_up(""), fmt},
        {"step-up answer 2", from_hex("0f 00000001 02"), fmt},
        {"listed name of 1,025 bytes", with_name(from_hex("10 00000001 05 0000000000000001"), name1024 + "n"), fmt},
        {"range of 4 MiB", range_request(4194304), std::nullopt},
        {"range of 0", range_request(0), fmt},
        {"range of 4 MiB + 1", range_request(4194305), fmt},
        {"range start of 4 MiB", range_start(4194304), std::nullopt},
        {"range start of 0", range_start(0), fmt},
        {"range start of 4 MiB + 1", range_start(4194305), fmt},
        {"passkey request of 8,192", passkey(19, 8192), std::nullopt},
        {"passkey request of 8,193", passkey(19, 8193), fmt},
        {"passkey request empty", passkey(19, 0), fmt},
        {"passkey answer of 8,192", passkey(20, 8192), std::nullopt},
        {"passkey answer of 8,193", passkey(20, 8193), fmt},
        {"passkey answer empty", passkey(20, 0), fmt},
        {"item gone 0", from_hex("15 00000000"), fmt},
        {"transfer hello", cat({from_hex("30"), Bytes(16, 7)}), std::nullopt},
        {"transfer hello short", cat({from_hex("30"), Bytes(15, 7)}), fmt},
        {"offer of 64 MiB", file_offer(67108864, "a.txt"), std::nullopt},
        {"offer of 0", file_offer(0, "a.txt"), fmt},
        {"offer of 64 MiB + 1", file_offer(67108865, "a.txt"), fmt},
        {"offer named with a slash", file_offer(1, "wallet/a"), fmt},
        {"offer named .x", file_offer(1, ".x"), fmt},
        {"offer name of 255", file_offer(1, std::string(255, 'f')), std::nullopt},
        {"offer name of 256", file_offer(1, std::string(256, 'f')), fmt},
        {"offer answer 2", from_hex("32 02"), fmt},
        {"file data of 32,768", file_data(32768), std::nullopt},
        {"file data of 32,769", file_data(32769), fmt},
        {"file data empty", file_data(0), fmt},
        {"file end with a byte", from_hex("34 00"), fmt},
        {"file result 2", from_hex("35 02"), fmt},
        {"ping short", from_hex("09 00000000000000"), fmt},
        {"bye with a trailing byte", from_hex("0b 00 00"), fmt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_message(c.bytes);
        // The exact error is compared, not just the failure, because some rows differ only in
        // which error wins when a message is both oversized and incomplete.
        if (c.error) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), *c.error);
        } else {
            ASSERT_TRUE(decoded) << decoded.error().debug();
            // What decodes encodes back to the same bytes.
            auto again = encode_message(*decoded);
            // The round trip shows that an accepted message has one byte form. A bool byte of 2
            // has to be refused for this to hold, as a decoded bool could not be written back as
            // 2.
            ASSERT_TRUE(again) << again.error().debug();
            EXPECT_EQ(plain(*again), c.bytes);
        }
    }
}

TEST(Messages, EncodeRefusals) {
    const std::string name1024(1024, 'n');
    auto fmt = CoreError::format();
    struct Case {
        const char* name;
        WireMessage message;
        std::optional<CoreError> error;
    };
    // The encoder keeps the decoder's limits, so a bad message is stopped before it is sent. The
    // errors are not the same on both sides, though: a name of 1,025 bytes in an item or journal
    // entry is "too large" here but a plain format error when decoded. An item name that is short
    // but not UTF-8 is a format error on both.
    const Case cases[] = {
        {"item of 1 GiB", ItemStart{1, 0, 1, 1, 1073741824, SecretString(name1024)}, std::nullopt},
        {"item of 1 GiB + 1", ItemStart{1, 0, 1, 1, 1073741825, SecretString("x")}, kItemTooLarge},
        {"item name of 1,025", ItemStart{1, 0, 1, 1, 1, SecretString(name1024 + "n")}, kItemTooLarge},
        {"item name not UTF-8", ItemStart{1, 0, 1, 1, 1, SecretString("\xc3")}, fmt},
        {"journal of 16 MiB + 1", JournalPush{1, 1, false, 0, 1, 16777217, SecretString("x")}, kJournalTooLarge},
        {"journal name of 1,025", JournalPush{1, 1, false, 0, 1, 1, SecretString(name1024 + "n")}, kJournalTooLarge},
        {"crumb of 16 MiB + 1", CrumbPush{1, 16777217}, kCrumbTooLarge},
        {"empty stream data", StreamData{1, {}}, fmt},
        {"stream data of 65,515", StreamData{1, SecretBytes(65515, 1)}, fmt},
        {"file data of 32,769", FileData{SecretBytes(32769, 1)}, fmt},
        {"empty file data", FileData{}, fmt},
        {"passkey request of 8,193", PasskeyRequest{1, SecretBytes(8193, 1)}, fmt},
        {"empty passkey answer", PasskeyAnswer{1, {}}, fmt},
        {"crumb ack status 3", CrumbAck{1, 3, 0}, fmt},
        {"step-up host with a capital", StepUpRequest{1, "Bank.example"}, fmt},
        {"step-up host of 254", StepUpRequest{1, std::string(254, 'a')}, fmt},
        {"listed name of 1,025", ItemListed{1, 5, 1, SecretString(name1024 + "n")}, fmt},
        {"range of 0", RangeRequest{1, 1, 0, 0}, fmt},
        {"range start of 4 MiB + 1", RangeStart{1, 1, 1, 0, 4194305}, fmt},
        {"item gone 0", ItemGone{0}, fmt},
        {"offer of 0", FileOffer{0, {}, "a"}, fmt},
        {"offer of 64 MiB + 1", FileOffer{67108865, {}, "a"}, fmt},
        {"offer named with a slash", FileOffer{1, {}, "a/b"}, fmt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encoded = encode_message(c.message);
        if (c.error) {
            ASSERT_FALSE(encoded);
            EXPECT_EQ(encoded.error(), *c.error);
        } else {
            EXPECT_TRUE(encoded) << encoded.error().debug();
        }
    }
}

TEST(Messages, LargestStreamDataFillsOneFrame) {
    // Kind 1 + stream id 4 + data 65,514 = 65,519 bytes, the same limit that the decode table
    // checks from the other side. Changing kMaxStreamDataBytes moves this sum and those rows
    // together.
    SecretBytes data(kMaxStreamDataBytes, 0x5a);
    auto encoded = encode_message(StreamData{3, data}).value();
    EXPECT_EQ(encoded.size(), 65519u);
    EXPECT_EQ(encoded.capacity(), 65519u);  // one allocation of the exact size
    Bytes piece(100, 0x11);
    // encode_stream_data takes a plain byte view where encode_message takes a StreamData holding
    // secret bytes. Their output must stay identical, since a receiver decodes both in the same
    // way.
    EXPECT_EQ(plain(encode_stream_data(3, piece).value()),
              plain(encode_message(StreamData{3, to_secret(piece)}).value()));
}

TEST(Messages, ReadStr16) {
    struct Case {
        Bytes bytes;
        std::optional<std::string> text;
        std::size_t left;  // bytes left in the cursor afterwards
    };
    // A refused text must leave the cursor where it was, length prefix included. So 0003 6869
    // leaves all 4 bytes, and the 1,025-byte text leaves 2 + 1,025 = 1,027. A good text is taken
    // exactly: 0002 6869 ff gives "hi" and leaves the ff. In c328 the second byte is no UTF-8
    // continuation byte.
    const Case cases[] = {
        {from_hex("0000"), "", 0},
        {from_hex("0002 6869 ff"), "hi", 1},
        {from_hex("00"), std::nullopt, 1},
        {from_hex("0003 6869"), std::nullopt, 4},
        {cat({from_hex("0400"), Bytes(1024, 'a')}), std::string(1024, 'a'), 0},
        {cat({from_hex("0401"), Bytes(1025, 'a')}), std::nullopt, 1027},
        {from_hex("0002 c328"), std::nullopt, 4},
        {from_hex("0003 eda080"), std::nullopt, 5},  // a surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex_lower(c.bytes));
        ByteReader cursor(c.bytes);
        auto text = read_str16(cursor);
        // Presence is compared first and the text only when both sides have one, so an unexpected
        // result is reported without dereferencing an empty optional.
        EXPECT_EQ(text.has_value(), c.text.has_value());
        if (text && c.text) {
            EXPECT_EQ(*text, *c.text);
        }
        EXPECT_EQ(cursor.remaining(), c.left);
    }
}

TEST(Messages, HostNames) {
    // Upper case is refused and not folded to lower case, so a caller has to normalise a host
    // first. A single label without a dot passes, and the limit of 253 counts the whole name.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {"bank.example", true},
        {"x-1.y", true},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
        {"", false},
        {"Bank.example", false},
        {"a_b", false},
        {"a b", false},
        {"\xc3\xa9", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(is_host_name(text), ok) << text;
}

TEST(Messages, FileNames) {
    const std::pair<std::string, bool> cases[] = {
        {"x", true},
        {".x", false},
        {"", false},
        {"wallet/bookmarks", false},
        {"a\\b", false},
        {std::string(255, 'f'), true},
        {std::string(256, 'f'), false},
        {"a\u202Fb", true},
        {"a\u2065b", true},
        {"a\u202Eb", false},
        {"a\u200Eb", false},
        {"a\u2066b", false},
        {"a\x7f", false},
        {"a\xc2\x85", false},
        {"a\tb", false},
        {"caf\xc3\xa9.txt", true},
        {"bad\xff", false},
        {"x.", true},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(is_file_name(text), ok) << text;
}

namespace {

// Two ends of a link over an in-memory pipe.
std::pair<Link, Link> linked_pair() {
    auto [a, b] = pipe_pair();
    // The accepting end runs on its own thread because the two handshakes have to proceed
    // together. The explicit async policy matters: a deferred task would not start until get(),
    // which comes after connect_link. The lambda is mutable so that its captured pipe end can be
    // moved out.
    auto responder = std::async(std::launch::async, [b = std::move(b)]() mutable {
        return accept_link(Transport(std::move(b)), random_key32());
    });
    auto initiator = connect_link(Transport(std::move(a)), random_key32());
    auto accepted = responder.get();
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. The initiator is first in the returned pair, the accepting end
    // second.
    EXPECT_TRUE(initiator && accepted);
    return {std::move(*initiator), std::move(*accepted)};
}

// Takes exactly one frame and decodes it as one whole message, so a sender that split or merged
// messages would fail here. It uses EXPECT for the same reason as linked_pair.
WireMessage receive(Link& link) {
    auto frame = link_recv(link.reader);
    EXPECT_TRUE(frame) << frame.error().debug();
    auto message = decode_message(*frame);
    EXPECT_TRUE(message) << message.error().debug();
    return std::move(*message);
}

}  // namespace

TEST(SendMessage, OneMessagePerFrame) {
    auto [computer, phone] = linked_pair();
    const WireMessage sent[] = {
        HelloComputer{counting<16>(0), counting<32>(0x20), true, true},
        JournalPush{1, 2, false, 0, 1, 2, SecretString("wallet/bookmarks")},
        Ping{7},
        Bye{bye::kNormal},
    };
    // All messages are sent before the first is read on this same thread, so the pipe has to hold
    // them in the meantime. They must then come out in the order they went in.
    for (const auto& m : sent) ASSERT_EQ(send_message(computer.writer, m), Status{});
    for (const auto& m : sent) EXPECT_EQ(receive(phone), m);
    // The writer's nonce moves on by one per frame, so four messages leave it at 4.
    EXPECT_EQ(computer.writer.nonce, 4u);
}

TEST(SendMessage, EncodingErrorsSendNothing) {
    auto [computer, phone] = linked_pair();
    EXPECT_EQ(send_message(computer.writer, ItemGone{0}), fail(CoreError::format()));
    EXPECT_EQ(send_message(computer.writer, CrumbPush{1, 16777217}), fail(CoreError::rejected("crumb too large")));
    // Still 0, so neither refused message used up a nonce: encoding has to succeed before the
    // writer is touched. Otherwise the Pong below would not arrive as the first frame.
    EXPECT_EQ(computer.writer.nonce, 0u);
    ASSERT_EQ(send_message(computer.writer, Pong{3}), Status{});
    EXPECT_EQ(receive(phone), WireMessage(Pong{3}));  // the link is still in step
}

TEST(SendMessage, LinkErrorsPassThrough) {
    auto [computer, phone] = linked_pair();
    // Closes the sender's own transport after the handshake. The ping and the chunk are both well
    // formed, so the io error has to come from the link and must reach the caller unchanged
    // through both send functions.
    transport_shutdown(computer.transport);
    EXPECT_EQ(send_message(computer.writer, Ping{1}), fail(CoreError::io()));
    const Bytes buffer(10, 1);
    EXPECT_EQ(send_stream_chunk(computer.writer, 1, buffer, 0), fail(CoreError::io()));
}

TEST(SendStreamChunk, PiecesOf16KiB) {
    auto [phone, computer] = linked_pair();
    Bytes buffer(40000);
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::size_t> positions;
    // Each call sends one piece and returns the position where the next one starts, which is fed
    // straight back in. From 0 the calls return 16,384, 32,768 and 40,000, the last piece being
    // 7,232 bytes, and the loop ends once the position equals the buffer size.
    for (std::size_t at = 0; at < buffer.size();) {
        auto next = send_stream_chunk(phone.writer, 9, buffer, at);
        ASSERT_TRUE(next) << next.error().debug();
        positions.push_back(at = *next);
    }
    EXPECT_EQ(positions, (std::vector<std::size_t>{16384, 32768, 40000}));

    Bytes received;
    for (int i = 0; i < 3; ++i) {
        auto message = receive(computer);
        // std::get throws if another kind of message arrives, which gtest reports as a failure.
        // The reference points into the local message, so the bytes are copied out before the next
        // round.
        const auto& data = std::get<StreamData>(message);
        EXPECT_EQ(data.stream_id, 9u);
        received.insert(received.end(), data.data.begin(), data.data.end());
    }
    EXPECT_EQ(received, buffer);
    // Starting at the end of the buffer would make an empty piece, which the decoder refuses, so
    // it is an error and not a silent success. Callers have to stop when the position reaches the
    // size.
    EXPECT_EQ(send_stream_chunk(phone.writer, 9, buffer, 40000), fail(CoreError::format()));
}
