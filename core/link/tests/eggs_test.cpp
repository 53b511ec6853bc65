/*
 * Seals crumbs as a device and opens them as the phone, checking the layout, the limits and which
 * error each kind of damage gives. `Fixture` joins one phone and one device the phone already
 * knows. Opening looks up the device, checks its signature and decrypts, and a success is recorded
 * in the phone's `seen` set. Tests that open one crumb repeatedly therefore pass a replay set of
 * their own or expect "replay". The last test compares the result with a separate Python opener.
 */
#include "link/eggs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "support/hex.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"

using namespace orva::core;
using orva::test::array_from_hex;

namespace {

// A fixed time passed to each seal and open, so the results do not depend on the clock.
constexpr std::uint64_t kIssued = 1'800'000'000;
constexpr std::uint64_t kDay = 86'400;

// `wallet_public` is computed from `wallet_secret`, so the secret has to be declared first:
// members are initialised in declaration order.
struct Phone {
    Key32 wallet_secret = random_key32();
    PublicKey32 wallet_public = wallet_x25519_public(wallet_secret);
    KnownDevices known;
    ReplaySet seen;
};

struct Fixture {
    Phone phone;
    DeviceIdentity device = new_device_identity();
    Fixture() { phone.known[device.device_id] = device.signing_key.public_key; }

    // The sequence is 7 each time, so a second crumb from the same fixture counts as a replay once
    // the first has opened.
    Bytes seal(ByteView plaintext, std::uint64_t lifetime = kDay) {
        return seal_crumb(phone.wallet_public, device, 7, plaintext, lifetime, kIssued).value();
    }
    Result<SecretBytes> open(ByteView crumb, std::uint64_t now = kIssued) {
        return open_crumb(phone.wallet_secret, crumb, phone.known, phone.seen, now);
    }
    // Replaces the signature after a change, as the device itself could.
    void resign(Bytes& crumb) {
        // The signature covers everything before the last 64 bytes and is replaced in place, so
        // the crumb keeps its size.
        auto signature = device.signing_key.sign(ByteView(crumb).first(crumb.size() - 64));
        std::memcpy(crumb.data() + crumb.size() - 64, signature.data(), 64);
    }
};

const auto kLifetime = CoreError::rejected("crumb lifetime out of range");
const auto kBadSignature = CoreError::rejected("bad signature");
const auto kCorrupt = CoreError::rejected("corrupt");

}  // namespace

TEST(Eggs, SealOnOneSideOpenOnTheOther) {
    Fixture f;
    const Bytes plaintext = to_bytes("ORJE1 and more");
    auto crumb = f.seal(plaintext);
    EXPECT_EQ(crumb.size(), kCrumbOverhead + plaintext.size());
    // The header is the device id in bytes 0 to 15, then three 8-byte numbers: sequence at 16,
    // issue time at 24 and expiry at 32.
    EXPECT_TRUE(std::equal(f.device.device_id.begin(), f.device.device_id.end(), crumb.begin()));
    EXPECT_EQ(get_u64(crumb.data() + 16), 7u);
    EXPECT_EQ(get_u64(crumb.data() + 24), kIssued);
    EXPECT_EQ(get_u64(crumb.data() + 32), kIssued + kDay);
    EXPECT_EQ(to_plain(f.open(crumb).value()), plaintext);
    EXPECT_TRUE(f.phone.seen.contains({f.device.device_id, 7}));
}

TEST(Eggs, EmptyPlaintextGivesTheSmallestCrumb) {
    Fixture f;
    auto crumb = f.seal({});
    // 176 is a 40-byte header, a 32-byte ephemeral key, a 24-byte nonce, a 16-byte tag and a
    // 64-byte signature.
    EXPECT_EQ(crumb.size(), 176u);
    EXPECT_TRUE(f.open(crumb).value().empty());
}

TEST(Eggs, SealLifetimes) {
    Fixture f;
    struct Case {
        std::uint64_t lifetime;
        std::uint64_t issued;
        bool ok;
    };
    // 259,200 seconds are 72 hours, the longest lifetime. With an issue time 100 below the 64-bit
    // maximum, 3,600 more would wrap around and is refused, while 100 lands exactly on the maximum
    // and is allowed.
    const Case cases[] = {
        {259200, kIssued, true},         {259201, kIssued, false},      {0, kIssued, false},
        {3600, UINT64_MAX - 100, false}, {100, UINT64_MAX - 100, true}, {1, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lifetime);
        auto crumb = seal_crumb(f.phone.wallet_public, f.device, 1, {}, c.lifetime, c.issued);
        EXPECT_EQ(crumb.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(crumb.error(), kLifetime);
        }
    }
}

TEST(Eggs, EveryFlippedBitIsRefused) {
    Fixture f;
    const Bytes plaintext{1, 2, 3, 4};
    auto crumb = f.seal(plaintext);
    // Header, ephemeral key, nonce, body and tag are all signed; so is the signature itself.
    for (std::size_t at = 0; at < crumb.size(); ++at) {
        Bytes bad = crumb;
        bad[at] ^= 0x01;
        auto opened = f.open(bad);
        ASSERT_FALSE(opened) << "byte " << at;
        // The first 16 bytes are the device id, so a change there fails the lookup before any
        // signature is checked.
        if (at < 16) {
            EXPECT_EQ(opened.error(), CoreError::rejected("unknown device: needs approval")) << at;
        } else {
            EXPECT_EQ(opened.error(), kBadSignature) << at;
        }
    }
    EXPECT_TRUE(f.phone.seen.empty());  // nothing refused was recorded
    // The failed tries must not have used up the crumb's sequence number.
    EXPECT_TRUE(f.open(crumb));
}

// With a valid signature put back, the lifetime check and the decryption have to catch the change
// by themselves.
TEST(Eggs, ResignedTamperingIsStillRefused) {
    Fixture f;
    auto crumb = f.seal(Bytes{9, 9, 9});
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        CoreError error;
    };
    // The two time changes meet different checks. The low byte of `kIssued` is 0, so flipping its
    // last bit adds one second: the lifetime stays in range and decryption fails. Copying the
    // issue time over the expiry leaves a lifetime of 0, which the range check refuses.
    const Case cases[] = {
        {"sequence (bound as associated data)", [](Bytes& b) { b[23] ^= 1; }, kCorrupt},
        {"issued moved by a second", [](Bytes& b) { b[31] ^= 1; }, kCorrupt},
        {"expiry equal to issue", [](Bytes& b) { std::memcpy(b.data() + 32, b.data() + 24, 8); }, kLifetime},
        {"lifetime over 72 hours",
         [](Bytes& b) {
             Bytes e;
             // One second past the limit, written with `put_u64` to match the header's byte order.
             put_u64(e, kIssued + kMaxEggLifetime + 1);
             std::memcpy(b.data() + 32, e.data(), 8);
         },
         kLifetime},
        {"ephemeral key", [](Bytes& b) { b[40] ^= 1; }, kCorrupt},
        {"ephemeral key of small order", [](Bytes& b) { std::memset(b.data() + 40, 0, 32); }, kCorrupt},
        {"nonce", [](Bytes& b) { b[72] ^= 1; }, kCorrupt},
        {"body", [](Bytes& b) { b[96] ^= 1; }, kCorrupt},
        {"tag", [&](Bytes& b) { b[b.size() - 65] ^= 1; }, kCorrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = crumb;
        c.change(bad);
        // Has to follow the change; signed earlier, each case would end in "bad signature".
        f.resign(bad);
        EXPECT_EQ(f.open(bad).error(), c.error);
    }
    EXPECT_TRUE(f.phone.seen.empty());
}

TEST(Eggs, AnEggForAnotherWalletIsCorrupt) {
    Fixture f;
    Phone other;
    auto crumb = seal_crumb(other.wallet_public, f.device, 3, Bytes{1}, kDay, kIssued).value();
    // This phone knows the device and the signature is good, so only the decryption can fail.
    EXPECT_EQ(f.open(crumb).error(), kCorrupt);
    // The other wallet has the right secret but does not know the device yet, so it needs this
    // entry before it can open the crumb.
    other.known = f.phone.known;
    EXPECT_TRUE(open_crumb(other.wallet_secret, crumb, other.known, other.seen, kIssued));
}

// X25519 private keys are clamped to multiples of 8, so a point of small order gives an all-zero
// shared secret whichever key is used. Sealing must fail instead of encrypting under it.
TEST(Eggs, SealingToASmallOrderPointFails) {
    Fixture f;
    PublicKey32 zero{};
    EXPECT_EQ(seal_crumb(zero, f.device, 1, {}, kDay, kIssued).error(), CoreError::crypto());
    // A point of order 8 on Curve25519.
    auto order8 = array_from_hex<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
    EXPECT_EQ(seal_crumb(order8, f.device, 1, {}, kDay, kIssued).error(), CoreError::crypto());
}

TEST(Eggs, DevicesReplayAndExpiry) {
    Fixture f;
    auto crumb = f.seal(Bytes{5});
    // One byte less than the smallest crumb.
    EXPECT_EQ(f.open(Bytes(175)).error(), CoreError::format());

    KnownDevices none;
    ReplaySet seen;
    EXPECT_EQ(open_crumb(f.phone.wallet_secret, crumb, none, seen, kIssued).error(),
              CoreError::rejected("unknown device: needs approval"));
    // The right key under another id: devices are found by id, not by key.
    KnownDevices stranger{{new_device_identity().device_id, f.device.signing_key.public_key}};
    EXPECT_EQ(open_crumb(f.phone.wallet_secret, crumb, stranger, seen, kIssued).error(),
              CoreError::rejected("unknown device: needs approval"));
    KnownDevices bad_key{{f.device.device_id, PublicKey32{}}};
    EXPECT_EQ(open_crumb(f.phone.wallet_secret, crumb, bad_key, seen, kIssued).error(),
              CoreError::rejected("bad device key"));
    // A usable key that belongs to another device gets as far as the signature check.
    KnownDevices other_key{{f.device.device_id, new_device_identity().signing_key.public_key}};
    EXPECT_EQ(open_crumb(f.phone.wallet_secret, crumb, other_key, seen, kIssued).error(), kBadSignature);

    EXPECT_TRUE(f.open(crumb, kIssued + kDay));  // the expiry second itself still opens
    // Opened at the issue time, so expiry plays no part and only the recorded sequence refuses it.
    EXPECT_EQ(f.open(crumb).error(), CoreError::rejected("replay"));
    // The same crumb opens with an empty set: what has been seen is known only from the set, so a
    // phone that loses it would accept the crumb again.
    ReplaySet fresh;
    EXPECT_TRUE(open_crumb(f.phone.wallet_secret, crumb, f.phone.known, fresh, kIssued));
    // Another empty set, so that one second past the expiry is the only reason to refuse.
    ReplaySet later;
    EXPECT_EQ(open_crumb(f.phone.wallet_secret, crumb, f.phone.known, later, kIssued + kDay + 1).error(),
              CoreError::rejected("expired"));
}

TEST(Eggs, EntrySealedAsAnEgg) {
    Fixture f;
    Journal journal;
    journal.next_sequence = 7;
    ASSERT_EQ(journal_append(journal, false, 0, 1, "wallet/bookmarks", Bytes{1, 2}), 7u);
    const auto& entry = journal.entries.at(7);
    auto crumb = seal_entry_as_egg(entry, f.phone.wallet_public, f.device, 3600, kIssued).value();
    // The crumb carries the entry's own sequence, 7, in big-endian order.
    EXPECT_EQ(Bytes(crumb.begin() + 16, crumb.begin() + 24), (Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
    auto plaintext = f.open(crumb).value();
    EXPECT_EQ(parse_journal_entry(plaintext).value(), entry);

    JournalEntry too_large{SecretString(std::string(1025, 'n')), {}, 8, 0, false, 1};
    EXPECT_EQ(seal_entry_as_egg(too_large, f.phone.wallet_public, f.device, 3600, kIssued).error(),
              CoreError::rejected("journal entry too large"));
}

TEST(Eggs, IdentitiesAreFresh) {
    auto a = new_device_identity();
    auto b = new_device_identity();
    EXPECT_NE(a.device_id, b.device_id);
    EXPECT_NE(a.signing_key.public_key, b.signing_key.public_key);
    // The seed alone rebuilds the public key, so it is enough to restore the signing key.
    EXPECT_EQ(Ed25519SigningKey::from_seed(a.signing_key.seed).public_key, a.signing_key.public_key);
}

namespace {

// Runs the independent opener in tests/support/open_crumb.py and gives what it printed.
std::string open_with_python(const Key32& wallet_secret, const PublicKey32& device_key, ByteView crumb) {
    // Without the variable the script is looked up from the current directory, so the test then
    // has to run from the source root.
    const char* source = std::getenv("ORVA_SOURCE_DIR");
    std::string script = std::string(source ? source : ".") + "/tests/support/open_crumb.py";
    // The script gets its input as lower-case hex arguments. Its error output is joined to the
    // normal output, so a Python failure appears in the failed comparison.
    std::string command = "/usr/bin/python3 " + script + " " + hex_lower(wallet_secret.view()) + " " +
                          hex_lower(device_key) + " " + hex_lower(crumb) + " 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

TEST(Eggs, AnIndependentOpenerReadsOurEggs) {
    Fixture f;
    const Bytes plaintext = to_bytes("an egg checked by another implementation");
    auto crumb = f.seal(plaintext);
    EXPECT_EQ(open_with_python(f.phone.wallet_secret, f.device.signing_key.public_key, crumb), hex_lower(plaintext));
    // An empty plaintext prints as empty hex.
    EXPECT_EQ(open_with_python(f.phone.wallet_secret, f.device.signing_key.public_key, f.seal({})), "");
    Phone other;
    EXPECT_EQ(open_with_python(other.wallet_secret, f.device.signing_key.public_key, crumb), "refused: corrupt");
    // Byte 20 lies in the signed sequence number and the crumb is not signed again, so the
    // signature fails first. This comes last because it spoils the crumb for the checks above.
    crumb[20] ^= 1;
    EXPECT_EQ(open_with_python(f.phone.wallet_secret, f.device.signing_key.public_key, crumb),
              "refused: bad signature");
}
