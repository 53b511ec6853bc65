/*
 * Tests the copy of Wallet items kept on a computer, from the id and cache key to the sealed file.
 * Most cases follow one path: new_copy makes an id and a key, seal_host_cache turns items into a
 * file, and peek_host_cache or unseal_host_cache reads it back. Refusals are listed in tables that
 * compare the exact error, so they also pin down which check answers first. Two tests work below
 * that path, one with hand-built payloads and one with a separately derived file key. Each test
 * builds its own data and shares only the fixed time.
 */
#include "wallet/hostcache.hpp"

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/relay_address.hpp"
#include "support/hkdf_tool.hpp"
#include "base/text.hpp"

using namespace orva::core;
using namespace orva::test;

namespace {

// The time is passed into every call that needs one, so expiry can be tested to the exact unit
// without waiting.
constexpr std::uint64_t kNow = 1'800'000'000;

// One repeated byte makes a key that is the same on every run, and different seeds stand for
// different computers.
PublicKey32 link_key(std::uint8_t seed) {
    PublicKey32 key{};
    key.fill(seed);
    return key;
}

// The name and data lengths count in the size tests below, so items there use short, known texts.
CacheItem item(std::string name, std::string_view data, std::uint32_t id = 1, std::uint8_t item_class = 0) {
    auto bytes = as_bytes(data);
    return CacheItem{std::move(name), SecretBytes(bytes.begin(), bytes.end()), id, item_class};
}

// The two values belong together: the id goes into the file's header and the key opens its sealed
// part.
struct Copy {
    std::string id_hex;
    Key32 cache_key;
};

Copy new_copy() {
    auto made = new_host_cache_key(link_key(7), kNow);
    // The key is taken from the encoded record, so every test that uses a copy also passes through
    // the record's reader.
    return {made.id_hex, read_host_cache_key_record(made.id_hex, made.record).value()};
}

}  // namespace

TEST(HostCache, IdAndItemName) {
    auto name = host_cache_item_name(link_key(1));
    // "cache/" is 6 characters and the 16 id bytes make 32 hex digits, 38 in all.
    EXPECT_EQ(name.size(), 38u);
    EXPECT_TRUE(name.starts_with("cache/"));
    EXPECT_EQ(name, host_cache_item_name(link_key(1)));
    EXPECT_NE(name, host_cache_item_name(link_key(2)));
    // The first 16 bytes of SHA-256("orva/host-cache-id/v1" || key).
    Bytes message = to_bytes("orva/host-cache-id/v1");
    auto key = link_key(1);
    message.insert(message.end(), key.begin(), key.end());
    EXPECT_EQ(name.substr(6), hex_lower(ByteView(sha256(message)).first(16)));
}

TEST(HostCache, KeyRecord) {
    auto made = new_host_cache_key(link_key(3), kNow);
    // The layout is 5 bytes of magic, 16 of id, 32 of key and 8 of time. The key therefore spans
    // bytes 21 to 52 and the time starts at 53, the offsets used below.
    ASSERT_EQ(made.record.size(), 61u);
    EXPECT_EQ(made.item_name, "cache/" + made.id_hex);
    EXPECT_EQ(as_text(ByteView(made.record).first(5)), "ORHK1");
    EXPECT_EQ(get_u64(made.record.data() + 53), kNow);
    auto key = read_host_cache_key_record(made.id_hex, made.record);
    ASSERT_TRUE(key);
    EXPECT_EQ(Bytes(key->view().begin(), key->view().end()), Bytes(made.record.begin() + 21, made.record.begin() + 53));
    EXPECT_NE(new_host_cache_key(link_key(3), kNow).record, made.record);  // a fresh key each time

    Bytes record(made.record.begin(), made.record.end());
    // Each call alters a fresh copy, so a case differs from the valid record by its one change
    // only.
    auto with = [&](auto change) {
        Bytes b = record;
        change(b);
        return b;
    };
    std::string upper = made.id_hex;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // Each row breaks one thing and leaves the rest valid. Setting byte 3 to "C" turns "ORHK1"
    // into "ORHC1", and the last two rows pass an untouched record with an id that does not match
    // it.
    struct Case {
        const char* what;
        std::string id;
        Bytes bytes;
    } cases[] = {
        {"60 bytes", made.id_hex, with([](Bytes& b) { b.pop_back(); })},
        {"62 bytes", made.id_hex, with([](Bytes& b) { b.push_back(0); })},
        {"file magic", made.id_hex, with([](Bytes& b) { b[3] = 'C'; })},
        {"upper-case id", upper, record},
        {"another computer's id", new_host_cache_key(link_key(4), kNow).id_hex, record},
    };
    for (const auto& c : cases) EXPECT_FALSE(read_host_cache_key_record(c.id, c.bytes)) << c.what;
}

// The prefix "wallet/" is required and case-sensitive, and logins depend on the flag. The rows for
// notes and for names outside the Wallet set the flag to true, to show that it admits logins and
// nothing else.
TEST(HostCache, MayKeepOnComputer) {
    struct Case {
        const char* name;
        bool logins_kept;
        bool keep;
    } cases[] = {
        {"wallet/cookies", false, true}, {"wallet/history", false, true},  {"wallet/logins", false, false},
        {"wallet/logins", true, true},   {"wallet/notes", true, false},    {"wallet/", false, true},
        {"wallet", false, false},        {"briefcase/a.pdf", true, false}, {"phone/stats", true, false},
        {"cache/00", true, false},       {"portable/00", true, false},     {"Wallet/cookies", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(may_keep_on_computer(c.name, c.logins_kept), c.keep) << c.name;
}

TEST(HostCache, SealAndUnsealWithoutPassphrase) {
    auto copy = new_copy();
    // The second item has no data and differs in id and class, which shows that empty items
    // survive and that order and numbers are kept per item.
    std::vector<CacheItem> items{item("wallet/cookies", "ORCK1...", 3, 0), item("wallet/bookmarks", "", 4, 1)};
    auto file = seal_host_cache(copy.id_hex, copy.cache_key, std::nullopt, items, false, kNow).value();
    auto header = peek_host_cache(file).value();
    EXPECT_EQ(header.id, copy.id_hex);
    EXPECT_EQ(header.created, kNow);
    EXPECT_EQ(header.expires, kNow + 604800);
    EXPECT_FALSE(header.has_passphrase);
    EXPECT_FALSE(header.has_logins);
    auto back = unseal_host_cache(file, copy.cache_key, std::nullopt, kNow).value();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, "wallet/cookies");
    EXPECT_EQ(back[0].item_id, 3u);
    EXPECT_EQ(back[1].item_class, 1);
    EXPECT_EQ(Bytes(back[0].data.begin(), back[0].data.end()), to_bytes("ORCK1..."));
    // A passphrase given to a copy without one is ignored.
    EXPECT_TRUE(unseal_host_cache(file, copy.cache_key, "anything at all", kNow));
    // Another cache key: the copy reads as changed.
    EXPECT_EQ(unseal_host_cache(file, random_key32(), std::nullopt, kNow).error(),
              CoreError::rejected("the copy on this computer was changed"));

    auto empty = seal_host_cache(copy.id_hex, copy.cache_key, std::nullopt, {}, false, kNow).value();
    // The smallest file: a header of 38 bytes, 40 added by sealing and the 2-byte item count. The
    // header is 5 bytes of magic, 16 of id, 8 each for created and expires, and 1 of flags.
    EXPECT_EQ(empty.size(), 38u + 40 + 2);
    EXPECT_TRUE(unseal_host_cache(empty, copy.cache_key, std::nullopt, kNow)->empty());
}

TEST(HostCache, SealRefusals) {
    auto copy = new_copy();
    const auto only_wallet = CoreError::rejected("only Wallet items can be kept on a computer");
    std::vector<CacheItem> too_many;
    for (int i = 0; i < 65; ++i) too_many.push_back(item("wallet/cookies", "x"));
    // 64 items are the most that can be sealed; the test uses this list and the one with 65 to
    // hold both sides of the limit.
    std::vector<CacheItem> sixty_four(too_many.begin(), too_many.begin() + 64);
    struct Case {
        const char* what;
        std::string id;
        std::optional<std::string_view> passphrase;
        std::vector<CacheItem> items;
        bool keep_logins;
        CoreError error;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"id upper-case", "ABCDEF0123456789ABCDEF0123456789", std::nullopt, {}, false, CoreError::format()});
    cases.push_back({"short passphrase",
                     copy.id_hex,
                     "123456789",
                     {},
                     false,
                     CoreError::rejected("use at least 10 characters for the passphrase")});
    cases.push_back({"65 items", copy.id_hex, std::nullopt, too_many, false, only_wallet});
    cases.push_back({"logins not kept", copy.id_hex, std::nullopt, {item("wallet/logins", "x")}, false, only_wallet});
    cases.push_back({"notes", copy.id_hex, std::nullopt, {item("wallet/notes", "x")}, true, only_wallet});
    cases.push_back({"briefcase", copy.id_hex, std::nullopt, {item("briefcase/a", "x")}, true, only_wallet});
    cases.push_back(
        {"name not UTF-8", copy.id_hex, std::nullopt, {item("wallet/\xFF", "x")}, true, CoreError::format()});
    // The bad name comes first, yet the refusal of the second item is expected. All items must
    // therefore be checked for being allowed before any name is checked for its encoding.
    cases.push_back({"item not kept after a name not UTF-8",
                     copy.id_hex,
                     std::nullopt,
                     {item("wallet/\xFF", "x"), item("briefcase/a", "x")},
                     true,
                     only_wallet});
    // A payload has 2 bytes of count, and each item adds 11 besides its name and data: 4 of id, 1
    // of class, 2 of name length and 4 of data length. With the 14-byte name, 8388581 bytes of
    // data fill 8 MiB exactly, and this case has one more.
    cases.push_back({"over 8 MiB",
                     copy.id_hex,
                     std::nullopt,
                     {item("wallet/history", std::string(kMaxHostCachePayload - 2 - 11 - 14 + 1, 'h'))},
                     false,
                     CoreError::rejected("too much to keep on a computer")});
    for (const auto& c : cases) {
        EXPECT_EQ(seal_host_cache(c.id, copy.cache_key, c.passphrase, c.items, c.keep_logins, kNow).error(), c.error)
            << c.what;
    }
    EXPECT_TRUE(seal_host_cache(copy.id_hex, copy.cache_key, std::nullopt, sixty_four, false, kNow));
    // Exactly 8 MiB of payload is kept, and read back.
    auto full = seal_host_cache(copy.id_hex, copy.cache_key, std::nullopt,
                                {item("wallet/history", std::string(kMaxHostCachePayload - 2 - 11 - 14, 'h'))}, false,
                                kNow);
    ASSERT_TRUE(full);
    EXPECT_TRUE(unseal_host_cache(*full, copy.cache_key, std::nullopt, kNow));
}

TEST(HostCache, PayloadReaderChecksTheWritersLimits) {
    // Written by hand because seal_host_cache would refuse to produce the oversized payload that
    // the reader has to be tested with.
    auto payload = [](std::size_t data_size) {
        Bytes p;
        put_u16(p, 1);
        put_u32(p, 1);
        p.push_back(0);
        put_u16(p, 14);
        auto name = to_bytes("wallet/history");
        p.insert(p.end(), name.begin(), name.end());
        put_u32(p, static_cast<std::uint32_t>(data_size));
        p.insert(p.end(), data_size, 'h');
        return p;
    };
    EXPECT_TRUE(decode_host_cache_payload(payload(kMaxHostCachePayload - 2 - 11 - 14), false));
    EXPECT_EQ(decode_host_cache_payload(payload(kMaxHostCachePayload - 2 - 11 - 14 + 1), false).error(),
              CoreError::format());
    Bytes sixty_five;
    put_u16(sixty_five, 65);
    EXPECT_EQ(decode_host_cache_payload(sixty_five, false).error(), CoreError::format());
    // A valid payload plus one byte, so the extra byte is the sole reason for the refusal.
    auto trailing = payload(1);
    trailing.push_back(0);
    EXPECT_EQ(decode_host_cache_payload(trailing, false).error(), CoreError::format());
    // One byte is too short for the u16 count, while two zero bytes are a complete, empty list.
    EXPECT_EQ(decode_host_cache_payload(Bytes{0}, false).error(), CoreError::format());
    EXPECT_TRUE(decode_host_cache_payload(Bytes{0, 0}, false)->empty());
}

TEST(HostCache, TimeWindow) {
    auto copy = new_copy();
    auto file = seal_host_cache(copy.id_hex, copy.cache_key, std::nullopt, {}, false, kNow).value();
    const auto expired = CoreError::rejected("the copy on this computer has expired");
    // The end is exclusive and the start allows a clock that is 300 behind. Too early and too late
    // give the same error.
    struct Case {
        std::uint64_t now;
        bool opens;
    } cases[] = {
        {kNow, true},       {kNow + 604799, true}, {kNow + 604800, false},
        {kNow - 300, true}, {kNow - 301, false},   {0, false},
    };
    for (const auto& c : cases) {
        auto got = unseal_host_cache(file, copy.cache_key, std::nullopt, c.now);
        if (c.opens) {
            EXPECT_TRUE(got) << c.now;
        } else {
            EXPECT_EQ(got.error(), expired) << c.now;
        }
    }
}

TEST(HostCache, ChangedCopies) {
    auto copy = new_copy();
    auto file =
        seal_host_cache(copy.id_hex, copy.cache_key, std::nullopt, {item("wallet/cookies", "c")}, false, kNow).value();
    auto with = [&](auto change) {
        Bytes b = file;
        change(b);
        return b;
    };
    // A change that leaves the header well formed is caught by authentication and gives this
    // error. One that breaks the form gives Format earlier, before the key matters.
    const auto changed = CoreError::rejected("the copy on this computer was changed");
    // Created and expires must stay 604800 apart, so changing either alone is a format error. In
    // the flags byte, 1 means a passphrase and 2 means sign-ins, which makes 4 an unknown bit. 37
    // bytes is one short of the smallest header.
    struct Case {
        const char* what;
        Bytes bytes;
        CoreError error;
    } cases[] = {
        {"id byte", with([](Bytes& b) { b[6] ^= 1; }), changed},
        {"sealed byte", with([](Bytes& b) { b.back() ^= 1; }), changed},
        {"sign-ins flag", with([](Bytes& b) { b[37] = 2; }), changed},
        {"created alone", with([](Bytes& b) { b[28] ^= 1; }), CoreError::format()},
        {"expires alone", with([](Bytes& b) { b[36] ^= 1; }), CoreError::format()},
        {"flags 4", with([](Bytes& b) { b[37] = 4; }), CoreError::format()},
        {"magic", with([](Bytes& b) { b[4] = '2'; }), CoreError::format()},
        {"37 bytes", Bytes(file.begin(), file.begin() + 37), CoreError::format()},
        {"8,392,705 bytes", Bytes(kMaxHostCacheFile + 1, 0), CoreError::format()},
        {"passphrase flag", with([](Bytes& b) { b[37] = 1; }),
         CoreError::rejected("the copy on this computer needs its passphrase")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unseal_host_cache(c.bytes, copy.cache_key, std::nullopt, kNow).error(), c.error) << c.what;
        // Peeking has no key, so it can report only errors of form; for those it must agree with
        // unsealing.
        if (c.error.kind() == CoreError::Kind::Format) {
            EXPECT_EQ(peek_host_cache(c.bytes).error(), c.error) << c.what;
        }
    }
    // With the passphrase flag set, any passphrase fails to authenticate.
    EXPECT_EQ(unseal_host_cache(with([](Bytes& b) { b[37] = 1; }), copy.cache_key, "some passphrase", kNow).error(),
              CoreError::rejected("the passphrase is not right, or the copy was changed"));
}

TEST(HostCache, SignInsNeedTheFlagThatAuthenticates) {
    auto copy = new_copy();
    std::vector<CacheItem> items{item("wallet/logins", "ORLG1 secret")};
    auto file = seal_host_cache(copy.id_hex, copy.cache_key, std::nullopt, items, true, kNow).value();
    EXPECT_TRUE(peek_host_cache(file)->has_logins);
    EXPECT_EQ(unseal_host_cache(file, copy.cache_key, std::nullopt, kNow)->at(0).name, "wallet/logins");
    file[37] = 0;  // claim no sign-ins: authentication fails before any login is parsed
    EXPECT_EQ(unseal_host_cache(file, copy.cache_key, std::nullopt, kNow).error(),
              CoreError::rejected("the copy on this computer was changed"));
}

TEST(HostCache, Passphrase) {
    auto copy = new_copy();
    auto file = seal_host_cache(copy.id_hex, copy.cache_key, "a long passphrase", {item("wallet/cookies", "c")}, false,
                                kNow)
                    .value();
    auto header = peek_host_cache(file).value();
    EXPECT_TRUE(header.has_passphrase);
    // The passphrase adds a 16-byte salt to the header, 38 + 16 = 54. The rest is 40 for sealing,
    // 2 for the count, 11 + 14 for the item's fields and name, and 1 byte of data.
    EXPECT_EQ(file.size(), 54u + 40 + 2 + 11 + 14 + 1);
    EXPECT_EQ(unseal_host_cache(file, copy.cache_key, "a long passphrase", kNow)->size(), 1u);
    EXPECT_EQ(unseal_host_cache(file, copy.cache_key, "a wrong passphrase", kNow).error(),
              CoreError::rejected("the passphrase is not right, or the copy was changed"));
    EXPECT_EQ(unseal_host_cache(file, copy.cache_key, std::nullopt, kNow).error(),
              CoreError::rejected("the copy on this computer needs its passphrase"));
    // 38 to 53 bytes with the passphrase flag is malformed.
    EXPECT_EQ(peek_host_cache(ByteView(file).first(53)).error(), CoreError::format());
    // The file key mixes the passphrase hash into the cache key.
    auto id = parse_hex_id(copy.id_hex).value();
    Salt16 salt{};
    // Both calls share the cache key and the id, so the difference can come only from the
    // passphrase part.
    EXPECT_NE(host_cache_file_key(copy.cache_key, id, std::nullopt).value(),
              host_cache_file_key(copy.cache_key, id, std::pair<std::string_view, Salt16>{"a long passphrase", salt})
                  .value());
}

// The sealed part opens under a key derived by an independent HKDF: the cache key (followed by
// the passphrase's Argon2id hash under the file's salt) with "orva/host-cache/v1" and the id.
TEST(HostCache, FileKeyMatchesAnIndependentHkdf) {
    auto copy = new_copy();
    auto id = parse_hex_id(copy.id_hex).value();
    // The id enters as its 16 raw bytes, not as hex text.
    Bytes info = to_bytes("orva/host-cache/v1");
    info.insert(info.end(), id.begin(), id.end());
    const std::string passphrase = "a long passphrase";
    for (bool with_passphrase : {false, true}) {
        auto file = seal_host_cache(copy.id_hex, copy.cache_key,
                                    with_passphrase ? std::optional<std::string_view>(passphrase) : std::nullopt,
                                    {item("wallet/cookies", "c", 9, 0)}, false, kNow)
                        .value();
        std::size_t header = with_passphrase ? 54 : 38;
        Bytes ikm(copy.cache_key.view().begin(), copy.cache_key.view().end());
        if (with_passphrase) {
            Salt16 salt{};
            // The salt lies in the clear at the end of the longer header, bytes 38 to 53, where a
            // reader can take it before any key exists.
            std::copy(file.begin() + 38, file.begin() + 54, salt.begin());
            auto hash = argon2id_hash_32(as_bytes(passphrase), salt).value();
            // The order matters: the cache key comes first and the hash after it, 64 bytes
            // together. Swapped, they would give another key.
            ikm.insert(ikm.end(), hash.view().begin(), hash.view().end());
        }
        auto key = openssl_hkdf32(ikm, info);
        // Stops the test before a key of the wrong length reaches Key32.
        ASSERT_EQ(key.size(), 32u) << with_passphrase;
        // The whole header is passed as authenticated data, which is why a changed id or flag
        // makes a copy fail to open.
        auto payload = open_sealed(Key32(ByteView(key)), ByteView(file).subspan(header), ByteView(file).first(header));
        ASSERT_TRUE(payload) << with_passphrase;
        // Count 1, id 9, class 0 and name length 14, high byte first. The name follows, then the
        // data length 1 and the single byte "c".
        Bytes expected{0, 1, 0, 0, 0, 9, 0, 0, 14};
        auto name = to_bytes("wallet/cookies");
        expected.insert(expected.end(), name.begin(), name.end());
        expected.insert(expected.end(), {0, 0, 0, 1, 'c'});
        EXPECT_EQ(Bytes(payload->begin(), payload->end()), expected) << with_passphrase;
    }
}
