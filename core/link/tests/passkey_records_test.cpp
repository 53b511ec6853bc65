/*
 * Checks the byte form of passkey request and response records, and the text and id rules they
 * depend on. Helpers build a valid record, and the tests then change one thing at a time, either
 * in the struct before encoding or in the bytes before decoding. Expected bytes are put together
 * by hand from length-prefixed pieces, so a change in field order or width shows. Both directions
 * have to agree: what the encoder writes must decode to an equal record, and what breaks a limit
 * must give the format error.
 */
#include "link/passkey_records.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "base/bytes.hpp"

using namespace orva::core;
using orva::test::from_hex;

namespace {

// The valid starting point for the limit cases, each of which changes one field of it. The hash
// bytes run from 0 to 31, so a reordered hash would not compare equal.
PasskeyRequestRecord create_request() {
    PasskeyRequestRecord r;
    r.kind = passkey_kind::kCreate;
    r.rp_id = "example.com";
    r.rp_name = "Example";
    r.user_handle = {1, 2, 3};
    r.user_name = "ana@example.com";
    r.display_name = "Ana";
    r.credential_ids = {Bytes(16, 0xcc)};
    for (std::size_t i = 0; i < 32; ++i) r.client_data_hash[i] = static_cast<std::uint8_t>(i);
    return r;
}

// The user handle and the names stay unset, because a get record does not carry them. That also
// makes it the smallest base for building records of an exact size.
PasskeyRequestRecord get_request() {
    PasskeyRequestRecord r;
    r.kind = passkey_kind::kGet;
    r.rp_id = "example.com";
    r.client_data_hash.fill(0xee);
    return r;
}

Bytes str16(ByteView bytes) {
    Bytes out;
    put_bytes16(out, bytes);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A get request whose single credential id makes the record exactly `total` bytes.
PasskeyRequestRecord get_request_of_size(std::size_t total) {
    // The total must be above 55, since the subtraction below is unsigned and the last id must not
    // be empty.
    auto r = get_request();
    // magic 5 + kind 1 + rp id 2+11 + hash 32 + count 2 + id length 2 = 55 bytes around the id.
    std::size_t rest = total - 55;
    // One id cannot fill a large record, so full-sized ids are added first, each costing its own
    // bytes plus a 2-byte length. For 8,192 the rest is 8,137; seven ids of 1,023 take 7 × 1,025 =
    // 7,175 and leave 962 for the last one.
    while (rest > kMaxCredentialId) {
        r.credential_ids.push_back(Bytes(kMaxCredentialId, 1));
        rest -= kMaxCredentialId + 2;
    }
    r.credential_ids.push_back(Bytes(rest, 2));
    return r;
}

}  // namespace

TEST(PasskeyRecords, RequestByteForByte) {
    auto r = create_request();
    Bytes hash(r.client_data_hash.begin(), r.client_data_hash.end());
    // The hash comes straight after the relying-party id and ahead of the names, which differs
    // from the order in which the struct is filled above. The credential ids come last, behind a
    // u16 count.
    auto expected = cat({to_bytes("ORWA1"),
                         {1},
                         str16(as_bytes("example.com")),
                         hash,
                         str16(as_bytes("Example")),
                         str16(Bytes{1, 2, 3}),
                         str16(as_bytes("ana@example.com")),
                         str16(as_bytes("Ana")),
                         from_hex("0001"),
                         str16(Bytes(16, 0xcc))});
    EXPECT_EQ(encode_passkey_request(r).value(), expected);
    EXPECT_EQ(decode_passkey_request(expected).value(), r);

    // A get record goes from the hash directly to the id count, with no empty placeholders for the
    // names and handle. With no ids that makes 5 + 1 + 13 + 32 + 2 = 53 bytes.
    auto g = get_request();
    auto get_bytes = encode_passkey_request(g).value();
    EXPECT_EQ(get_bytes, cat({to_bytes("ORWA1"), {2}, str16(as_bytes("example.com")), Bytes(32, 0xee), {0, 0}}));
    EXPECT_EQ(decode_passkey_request(get_bytes).value(), g);
}

TEST(PasskeyRecords, RequestLimitsOnBothSides) {
    // Starts from a fresh create request every time, so changes do not add up from case to case. A
    // create request is needed for the handle and name cases, because a get record leaves those
    // fields out.
    auto with = [](auto change) {
        auto r = create_request();
        change(r);
        return r;
    };
    struct Case {
        const char* what;
        PasskeyRequestRecord request;
        bool ok;
    };
    // The count cases use 16-byte ids so that the record size does not interfere: 65 ids take 65 ×
    // 18 = 1,170 bytes, far below 8,192. U+0085 is a control character and refused, while U+00A0,
    // just past that range, is allowed. "localhost" passes although it has no dot, which "example"
    // does not.
    const Case cases[] = {
        {"record of 8,192 bytes", get_request_of_size(8192), true},
        {"record of 8,193 bytes", get_request_of_size(8193), false},
        {"kind 0", with([](auto& r) { r.kind = 0; }), false},
        {"kind 3", with([](auto& r) { r.kind = 3; }), false},
        {"empty user handle", with([](auto& r) { r.user_handle.clear(); }), false},
        {"user handle of 64", with([](auto& r) { r.user_handle = Bytes(64, 9); }), true},
        {"user handle of 65", with([](auto& r) { r.user_handle = Bytes(65, 9); }), false},
        {"user name of 256", with([](auto& r) { r.user_name = std::string(256, 'u'); }), true},
        {"user name of 257", with([](auto& r) { r.user_name = std::string(257, 'u'); }), false},
        {"user name with a tab", with([](auto& r) { r.user_name = "a\tb"; }), false},
        {"display name with DEL", with([](auto& r) { r.display_name = "a\x7f"; }), false},
        {"relying-party name with U+0085", with([](auto& r) { r.rp_name = "a\xc2\x85"; }), false},
        {"relying-party name with U+00A0", with([](auto& r) { r.rp_name = "a\xc2\xa0"; }), true},
        {"no credential ids", with([](auto& r) { r.credential_ids.clear(); }), true},
        {"64 credential ids", with([](auto& r) { r.credential_ids.assign(64, Bytes(16, 1)); }), true},
        {"65 credential ids", with([](auto& r) { r.credential_ids.assign(65, Bytes(16, 1)); }), false},
        {"empty credential id", with([](auto& r) { r.credential_ids = {Bytes{}}; }), false},
        {"credential id of 1,023", with([](auto& r) { r.credential_ids = {Bytes(1023, 1)}; }), true},
        {"credential id of 1,024", with([](auto& r) { r.credential_ids = {Bytes(1024, 1)}; }), false},
        {"rp id with a capital", with([](auto& r) { r.rp_id = "Example.com"; }), false},
        {"rp id with two dots", with([](auto& r) { r.rp_id = "example..com"; }), false},
        {"rp id with a leading dot", with([](auto& r) { r.rp_id = ".example.com"; }), false},
        {"rp id with a trailing hyphen", with([](auto& r) { r.rp_id = "example.com-"; }), false},
        {"rp id without a dot", with([](auto& r) { r.rp_id = "example"; }), false},
        {"localhost", with([](auto& r) { r.rp_id = "localhost"; }), true},
    };
    // Proves the size helper itself first. If it missed 8,192, the two size rows below would no
    // longer test the limit.
    ASSERT_EQ(encode_passkey_request(get_request_of_size(8192)).value().size(), 8192u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto encoded = encode_passkey_request(c.request);
        EXPECT_EQ(encoded.has_value(), c.ok);
        if (encoded) {
            EXPECT_EQ(decode_passkey_request(*encoded).value(), c.request);
        } else {
            EXPECT_EQ(encoded.error(), CoreError::format());
        }
    }
}

TEST(PasskeyRecords, RequestDecodeTable) {
    auto good = encode_passkey_request(create_request()).value();
    auto get_bytes = encode_passkey_request(get_request()).value();
    // Takes the record by value, so the good bytes stay intact for the other cases. Offsets count
    // from the magic: 0 to 4 magic, 5 kind, 6 and 7 the relying-party id length, 8 its first
    // letter.
    auto at = [](Bytes b, std::size_t i, std::uint8_t v) {
        b[i] = v;
        return b;
    };
    // Records the encoder would refuse to write, built by hand.
    Bytes count65 = cat({to_bytes("ORWA1"), {2}, str16(as_bytes("example.com")), Bytes(32, 0), from_hex("0041")});
    // The count 0041 is 65, and 65 one-byte ids really follow, so the record is complete and its
    // count is what gets refused. It is 53 + 65 × 3 = 248 bytes long, well within the size limit.
    for (int i = 0; i < 65; ++i) count65 = cat({count65, str16(Bytes(1, 1))});
    Bytes empty_id = cat({to_bytes("ORWA1"), {2}, str16(as_bytes("example.com")), Bytes(32, 0), from_hex("0001 0000")});
    Bytes empty_handle = cat({to_bytes("ORWA1"),
                              {1},
                              str16(as_bytes("example.com")),
                              Bytes(32, 0),
                              str16({}),
                              str16({}),
                              str16({}),
                              str16({}),
                              from_hex("0000")});
    Bytes long_record = get_bytes;
    long_record.resize(8193, 0);
    Bytes appended = good;
    appended.push_back(0);
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
    };
    // Writing ff at offset 7 raises the id length from 11 to 255, more than the whole record
    // holds, so the reader has to check the length against what is left before taking the bytes.
    const Case cases[] = {
        {"create", good, true},
        {"get", get_bytes, true},
        {"a byte appended", appended, false},
        {"over 8,192 bytes", long_record, false},
        {"5 bytes", to_bytes("ORWA1"), false},
        {"magic ORWA2", at(good, 4, '2'), false},
        {"kind 3", at(good, 5, 3), false},
        {"rp id length past the end", at(good, 7, 0xff), false},
        {"rp id with a capital", at(good, 8, 'E'), false},
        {"rp id with a control character", at(good, 8, 0x01), false},
        {"65 credential ids", count65, false},
        {"an empty credential id", empty_id, false},
        {"an empty user handle", empty_handle, false},
        {"cut short", Bytes(good.begin(), good.end() - 1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = decode_passkey_request(c.bytes);
        EXPECT_EQ(decoded.has_value(), c.ok);
        if (!decoded) {
            EXPECT_EQ(decoded.error(), CoreError::format());
        }
    }
}

TEST(PasskeyRecords, ResponseTable) {
    PasskeyResponseRecord refused;
    refused.status = passkey_status::kRefused;
    refused.kind = passkey_kind::kGet;
    auto refused_bytes = encode_passkey_response(refused).value();
    // Magic 5 + status 1 + kind 1 + credential id 16 + three empty fields of 2 bytes each = 29.
    // The credential id has a fixed size and no length, and a refusal still writes all 16 zero
    // bytes.
    EXPECT_EQ(refused_bytes.size(), 29u);
    EXPECT_EQ(refused_bytes, cat({to_bytes("ORWB1"), {1, 2}, Bytes(16, 0), from_hex("0000 0000 0000")}));

    PasskeyResponseRecord signed_in;
    signed_in.status = passkey_status::kDone;
    signed_in.kind = passkey_kind::kGet;
    signed_in.credential_id.fill(0xab);
    signed_in.data = Bytes(37, 0x1d);
    signed_in.signature = Bytes(71, 0x30);
    signed_in.user_handle = Bytes(64, 0x07);
    auto signed_bytes = encode_passkey_response(signed_in).value();
    EXPECT_EQ(decode_passkey_response(signed_bytes).value(), signed_in);

    auto at = [](Bytes b, std::size_t i, std::uint8_t v) {
        b[i] = v;
        return b;
    };
    // Sets the three variable fields by size alone, in the order data, signature, user handle. The
    // fixed parts take 29 bytes, so 8,163 bytes of data reach exactly 8,192.
    auto with_lengths = [](std::size_t data, std::size_t sig, std::size_t handle) {
        return cat({to_bytes("ORWB1"),
                    {0, 1},
                    Bytes(16, 0),
                    str16(Bytes(data, 1)),
                    str16(Bytes(sig, 2)),
                    str16(Bytes(handle, 3))});
    };
    Bytes appended = refused_bytes;
    appended.push_back(0);
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
    };
    // Offset 5 is the status, 6 the kind and 23 the high byte of the data length, after 5 + 2 + 16
    // bytes. Writing 01 there claims 256 bytes of data where just 4 bytes follow the length.
    const Case cases[] = {
        {"refused", refused_bytes, true},
        {"signed in", signed_bytes, true},
        {"status 4", at(refused_bytes, 5, 4), true},
        {"status 5", at(refused_bytes, 5, 5), false},
        {"kind 0", at(refused_bytes, 6, 0), false},
        {"kind 3", at(refused_bytes, 6, 3), false},
        {"magic ORWA1", at(refused_bytes, 3, 'A'), false},
        {"a trailing byte", appended, false},
        {"empty", {}, false},
        {"magic alone", to_bytes("ORWB1"), false},
        {"signature of 128", with_lengths(0, 128, 0), true},
        {"signature of 129", with_lengths(0, 129, 0), false},
        {"user handle of 65", with_lengths(0, 0, 65), false},
        {"data of 8,163 (8,192 in all)", with_lengths(8163, 0, 0), true},
        {"data of 8,164 (8,193 in all)", with_lengths(8164, 0, 0), false},
        {"data length past the end", at(refused_bytes, 23, 0x01), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = decode_passkey_response(c.bytes);
        EXPECT_EQ(decoded.has_value(), c.ok);
        if (decoded) {
            // Compares bytes and not records, so a response that decodes must also be written back
            // exactly as it came.
            EXPECT_EQ(encode_passkey_response(*decoded).value(), c.bytes);
        } else {
            EXPECT_EQ(decoded.error(), CoreError::format());
        }
    }
}

TEST(PasskeyRecords, ResponseEncoderWritesOnlyWhatTheReaderTakes) {
    auto with = [](auto change) {
        PasskeyResponseRecord r;
        change(r);
        return r;
    };
    // The 70,000-byte case guards the order of the checks: cut to a u16, that length would be
    // 4,464 and look acceptable, so the real size has to be judged before the length is narrowed.
    const PasskeyResponseRecord bad[] = {
        with([](auto& r) { r.status = 5; }),
        with([](auto& r) { r.kind = 0; }),
        with([](auto& r) { r.signature = Bytes(129, 1); }),
        with([](auto& r) { r.user_handle = Bytes(65, 1); }),
        with([](auto& r) { r.data = Bytes(8164, 1); }),   // 8,193 bytes in all
        with([](auto& r) { r.data = Bytes(70000, 1); }),  // would wrap its u16 length
    };
    for (const auto& r : bad) EXPECT_EQ(encode_passkey_response(r).error(), CoreError::format());
}

TEST(PasskeyRecords, PlainTextsAndRpIds) {
    // Here true means bad, the opposite of the id table further down. Empty text is fine, U+009F
    // is the last of the refused control characters and U+00A0 the first code point after them,
    // and a lone ff fails as UTF-8.
    const std::pair<std::string, bool> texts[] = {
        {"", false},
        {"Ana Díaz", false},
        {std::string(256, 'a'), false},
        {std::string(257, 'a'), true},
        {"a\tb", true},
        {"a\x7f", true},
        {"a\xc2\x9f", true},
        {"a\xc2\xa0", false},
        {"\xff", true},
    };
    for (const auto& [text, bad] : texts) {
        const std::string_view one[] = {text};
        EXPECT_EQ(has_bad_plain_texts(one), bad) << text;
    }
    // One bad text spoils the whole list, even when a good one comes before it, so the check must
    // not stop at the first entry.
    const std::string_view mixed[] = {"fine", "a\nb"};
    EXPECT_TRUE(has_bad_plain_texts(mixed));

    // The length limit covers the whole id: 251 letters plus ".b" make 253 and pass, one more is
    // refused. Dots and hyphens are allowed inside but not at either end, and two dots may not
    // meet.
    const std::pair<std::string, bool> ids[] = {
        {"localhost", true},
        {"example.com", true},
        {"a-b.c", true},
        {"example", false},
        {"a..b", false},
        {".a.b", false},
        {"a.b.", false},
        {"-a.b", false},
        {"a.b-", false},
        {"A.b", false},
        {"a_b.c", false},
        {"", false},
        {std::string(251, 'a') + ".b", true},
        {std::string(252, 'a') + ".b", false},
    };
    for (const auto& [id, ok] : ids) EXPECT_EQ(is_valid_rp_id(id), ok) << id;
}

TEST(PasskeyRecords, ReadStr16Checked) {
    // The first text is exactly as long as its limit of 3 and passes. The second is well under its
    // limit of 10, so the tab is what refuses it, with its 2 + 3 = 5 bytes still unread.
    Bytes bytes = cat({str16(as_bytes("abc")), str16(as_bytes("a\tb"))});
    ByteReader cursor(bytes);
    EXPECT_EQ(read_str16_checked(cursor, 3).value(), "abc");
    auto remaining = cursor.remaining();
    EXPECT_EQ(read_str16_checked(cursor, 10).error(), CoreError::format());
    EXPECT_EQ(cursor.remaining(), remaining);  // a refused text leaves the cursor in place
    // The opposite case: harmless characters, but four bytes against a limit of three.
    Bytes four = str16(as_bytes("abcd"));
    ByteReader c2(four);
    EXPECT_EQ(read_str16_checked(c2, 3).error(), CoreError::format());
}
