/*
 * Checks the making, reading and unlocking of a portable drive: a vault folder plus a small header
 * that holds the vault's ark, sealed for a passphrase, for a phone key, or for both. Unlocking
 * reads the header, derives a slot key and unseals the ark, which then opens the vault. The tests
 * compare the header's layout with hand-built bytes and the slot keys with a second HKDF. Others
 * plant links, pipes and leftovers on the drive, and the last one cuts a making at each file call
 * in turn.
 */
#include "wallet/portable.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "crypto/keys.hpp"
#include "support/fake_file_ops.hpp"
#include "support/hkdf_tool.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "base/bytes.hpp"
#include "wallet/vault.hpp"

using namespace orva::core;
using namespace orva::test;
namespace fs = std::filesystem;

namespace {

// Expected where no header exists and also where a pipe or a link has its name. It is distinct
// from the format error, which means a plain file was found but is malformed.
const CoreError kNoPortable = CoreError::rejected("there is no Orva Portable on this drive");

// Builds a header with no checks, so the parsing tests can feed in bytes that the encoder refuses.
// The layout is 5 bytes of magic, 16 of drive id, the flags at offset 21, then each slot behind a
// two-byte length. With both slots, the caller has to pass the passphrase slot first.
Bytes header_bytes(std::uint8_t flags, std::initializer_list<Bytes> slots) {
    Bytes out = to_bytes("ORPK1");
    out.insert(out.end(), 16, 0xAA);
    out.push_back(flags);
    for (const auto& slot : slots) {
        put_u16(out, static_cast<std::uint16_t>(slot.size()));
        out.insert(out.end(), slot.begin(), slot.end());
    }
    return out;
}

}  // namespace

TEST(Portable, Layout) {
    EXPECT_EQ(portable_vault_path("/media/usb"), "/media/usb/OrvaPortable/vault");
    EXPECT_EQ(portable_header_path("/media/usb"), "/media/usb/OrvaPortable/portable.ork");
}

TEST(Portable, MakeAndUnlockEachWay) {
    auto phone_key = random_key32();
    struct Case {
        const char* what;
        std::optional<std::string_view> passphrase;
        bool phone;
        // The flags end at byte 22; a phone slot adds 2 + 72 bytes and a passphrase slot 2 + 88.
        // That gives 96, 112 and, with both, 22 + 90 + 74 = 186.
        std::size_t header_size;
        // Bit 0 marks a passphrase slot and bit 1 a phone slot, so both together give 3.
        std::uint8_t flags;
    } cases[] = {
        {"phone only", std::nullopt, true, 96, 2},
        {"passphrase only", "a drive passphrase", false, 112, 1},
        {"both", "a drive passphrase", true, 186, 3},
    };
    for (const auto& c : cases) {
        TempDir drive;
        auto made = create_portable_drive(drive.path(), c.passphrase,
                                          c.phone ? std::optional(phone_key) : std::nullopt);
        ASSERT_TRUE(made) << c.what;
        // Callers get the id as 32 hex digits, while the header stores 16 raw bytes.
        EXPECT_EQ(made->drive_id.size(), 32u);
        auto header = read_bytes(portable_header_path(drive.path()));
        EXPECT_EQ(header.size(), c.header_size) << c.what;
        EXPECT_EQ(header[21], c.flags) << c.what;
        if (c.flags == 3) {
            // Offset 22 holds the first slot's length; a phone slot there would read 72.
            EXPECT_EQ(get_u16(header.data() + 22), 88u);  // passphrase slot first
        }
        EXPECT_FALSE(fs::exists(drive / "OrvaPortable/portable.ork.tmp"));
        EXPECT_EQ(portable_drive_id(drive.path()), made->drive_id);
        auto methods = portable_unlock_methods(drive.path()).value();
        EXPECT_EQ(methods.passphrase, c.passphrase.has_value());
        EXPECT_EQ(methods.phone, c.phone);

        // The returned ark has to open the vault straight away, and the counter shows that the
        // making has already saved it once.
        auto vault = vault_open(portable_vault_path(drive.path()), made->ark);
        ASSERT_TRUE(vault) << c.what;
        EXPECT_EQ(vault->save_counter, 1u);
        if (c.passphrase) {
            auto unlocked = unlock_portable_with_passphrase(drive.path(), *c.passphrase).value();
            EXPECT_EQ(unlocked.ark, made->ark);
            EXPECT_EQ(unlocked.drive_id, made->drive_id);
        } else {
            // A missing slot has its own message, so it can be told apart from a wrong passphrase.
            EXPECT_EQ(unlock_portable_with_passphrase(drive.path(), "a drive passphrase").error(),
                      CoreError::rejected("this drive does not open with a passphrase"));
        }
        if (c.phone) {
            EXPECT_EQ(unlock_portable_with_phone(drive.path(), phone_key)->ark, made->ark);
        } else {
            EXPECT_EQ(unlock_portable_with_phone(drive.path(), phone_key).error(),
                      CoreError::rejected("this drive does not open with your phone"));
        }
    }
}

// Both slots open under keys derived by an independent HKDF from the phone key, or from the
// passphrase's Argon2id hash, with each label followed by the drive id.
TEST(Portable, SlotKeysMatchAnIndependentHkdf) {
    TempDir drive;
    auto phone_key = random_key32();
    const std::string passphrase = "a drive passphrase";
    auto made = create_portable_drive(drive.path(), passphrase, phone_key).value();
    auto header = read_portable_header(drive.path()).value();
    // The raw id bytes follow the label with nothing between them. They make one phone key give
    // different slot keys on drives with different ids.
    auto labelled = [&](std::string_view label) {
        Bytes info = to_bytes(label);
        info.insert(info.end(), header.drive_id.begin(), header.drive_id.end());
        return info;
    };
    // Both slots use this same associated data; what separates them is the key.
    auto ark_wrap = as_bytes("orva/ark-wrap/v1");

    auto phone_slot_key = openssl_hkdf32(phone_key.view(), labelled("orva/portable-phone/v1"));
    // A Key32 is built from these bytes next, so output of another length has to stop the test
    // here.
    ASSERT_EQ(phone_slot_key.size(), 32u);
    auto from_phone = open_sealed(Key32(ByteView(phone_slot_key)), *header.phone_slot, ark_wrap);
    ASSERT_TRUE(from_phone);
    EXPECT_EQ(Key32(ByteView(*from_phone)), made.ark);

    // The slot starts with 16 bytes of Argon2id salt, in the clear because unlocking needs them
    // before it can derive the key. The other 88 - 16 = 72 bytes are the sealed ark.
    const Bytes& slot = *header.passphrase_slot;
    Salt16 salt{};
    std::copy(slot.begin(), slot.begin() + 16, salt.begin());
    auto hash = argon2id_hash_32(as_bytes(passphrase), salt).value();
    // The hash is not the slot key itself. It goes through HKDF under a label of its own, which
    // keeps passphrase and phone slot keys apart.
    auto pass_key = openssl_hkdf32(hash.view(), labelled("orva/portable-pass/v1"));
    ASSERT_EQ(pass_key.size(), 32u);
    auto from_passphrase = open_sealed(Key32(ByteView(pass_key)), ByteView(slot).subspan(16), ark_wrap);
    ASSERT_TRUE(from_passphrase);
    EXPECT_EQ(Key32(ByteView(*from_passphrase)), made.ark);
}

TEST(Portable, WrongPassphraseOrPhone) {
    TempDir drive;
    TempDir other;
    auto phone_key = random_key32();
    ASSERT_TRUE(create_portable_drive(drive.path(), "the right passphrase", phone_key));
    auto other_key = random_key32();
    ASSERT_TRUE(create_portable_drive(other.path(), std::nullopt, other_key));
    EXPECT_EQ(unlock_portable_with_passphrase(drive.path(), "the wrong passphrase").error(),
              CoreError::rejected("the passphrase is not right"));
    EXPECT_EQ(unlock_portable_with_phone(drive.path(), random_key32()).error(),
              CoreError::rejected("this phone cannot open this drive"));
    // The drive id is in the slot key: one drive's phone key does not open another.
    EXPECT_EQ(unlock_portable_with_phone(drive.path(), other_key).error(),
              CoreError::rejected("this phone cannot open this drive"));
    // A changed phone slot reads as the wrong phone.
    auto header = read_bytes(portable_header_path(drive.path()));
    // The phone slot comes last, so this byte lies inside its seal. Authentication fails alike for
    // a damaged box and a wrong key, hence the shared message.
    header.back() ^= 1;
    write_bytes(portable_header_path(drive.path()), header);
    EXPECT_EQ(unlock_portable_with_phone(drive.path(), phone_key).error(),
              CoreError::rejected("this phone cannot open this drive"));
}

TEST(Portable, MakeRefusals) {
    TempDir drive;
    auto phone_key = random_key32();
    // With neither method there would be no slot to recover the ark from.
    EXPECT_EQ(create_portable_drive(drive.path(), std::nullopt, std::nullopt).error(),
              CoreError::rejected("choose a passphrase, your phone, or both"));
    auto first = create_portable_drive(drive.path(), std::nullopt, phone_key).value();
    auto header = read_bytes(portable_header_path(drive.path()));
    // The second attempt uses another phone key, so a rewritten header would show in the byte
    // comparison. The first header and vault both have to survive the refusal.
    EXPECT_EQ(create_portable_drive(drive.path(), std::nullopt, random_key32()).error(),
              CoreError::rejected("this drive already has a Orva Portable"));
    EXPECT_EQ(read_bytes(portable_header_path(drive.path())), header);
    EXPECT_TRUE(vault_open(portable_vault_path(drive.path()), first.ark));

    // Characters, not bytes, count.
    auto ark = random_key32();
    DriveId id{};
    const auto too_short = CoreError::rejected("use at least 10 characters for the drive's passphrase");
    // Each ñ takes two bytes in UTF-8, so counting bytes would let these 18 through.
    EXPECT_EQ(make_passphrase_slot(ark, "ñññññññññ", id).error(), too_short);  // 9 characters, 18 bytes
    EXPECT_EQ(make_passphrase_slot(ark, "123456789", id).error(), too_short);
    auto slot = make_passphrase_slot(ark, "ññññññññññ", id);  // 10 characters
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->size(), 88u);
}

// A making that failed half-way leaves a vault sealed under an ark nobody knows; the next making
// must clear it instead of failing on it for ever.
TEST(Portable, LeftoverVaultOfAFailedMakingIsCleared) {
    TempDir drive;
    auto stale_ark = random_key32();
    // A vault with no header beside it is the state a making leaves when it stops before the
    // header is in place.
    auto stale = vault_open(portable_vault_path(drive.path()), stale_ark).value();
    ASSERT_TRUE(vault_put(stale, stale_ark, 1, 0, "wallet/a", to_bytes("stale")));
    ASSERT_TRUE(vault_save(stale, stale_ark));
    // This lies outside the Portable folder, so the clearing must not reach it.
    write_bytes(drive / "unrelated.txt", to_bytes("keep me"));

    auto made = create_portable_drive(drive.path(), std::nullopt, random_key32());
    ASSERT_TRUE(made) << made.error().debug();
    auto vault = vault_open(portable_vault_path(drive.path()), made->ark).value();
    // Item 1 was saved in the stale vault, so an empty index shows that its contents were not
    // carried over.
    EXPECT_TRUE(vault.index.empty());
    EXPECT_EQ(read_bytes(drive / "unrelated.txt"), to_bytes("keep me"));
}

// The drive's contents come from whoever handed it over: a Portable folder that is a link to
// somewhere else is refused, and nothing at the link's target is touched.
TEST(Portable, LinkedPortableFolderIsRefused) {
    TempDir drive;
    TempDir elsewhere;
    // The target looks like a leftover vault, so a making that followed the link would clear it,
    // and keep.txt with it.
    fs::create_directories(elsewhere / "vault" / "items");
    write_bytes(elsewhere / "vault" / "keep.txt", to_bytes("keep"));
    fs::create_directory_symlink(elsewhere.path(), portable_folder(drive.path()));
    EXPECT_EQ(create_portable_drive(drive.path(), std::nullopt, random_key32()).error(), CoreError::io());
    EXPECT_EQ(read_bytes(elsewhere / "vault" / "keep.txt"), to_bytes("keep"));
}

// A link planted where the header is first written must not carry the write to its target.
TEST(Portable, LinkedHeaderSiblingIsNotWrittenThrough) {
    TempDir drive;
    TempDir elsewhere;
    write_bytes(elsewhere / "target.txt", to_bytes("keep"));
    fs::create_directories(portable_folder(drive.path()));
    // An ordinary open for writing would follow this link and overwrite target.txt.
    fs::create_symlink(elsewhere / "target.txt", portable_folder(drive.path()) / "portable.ork.tmp");
    EXPECT_EQ(create_portable_drive(drive.path(), std::nullopt, random_key32()).error(), CoreError::io());
    EXPECT_EQ(read_bytes(elsewhere / "target.txt"), to_bytes("keep"));
    // The failed making must not leave anything that reads as a finished Portable.
    EXPECT_EQ(read_portable_header(drive.path()).error(), kNoPortable);
}

TEST(Portable, HeaderParsing) {
    Bytes pass_slot(88, 1);
    Bytes phone_slot(72, 2);
    // The cases sit on both sides of the limits. A slot may have 256 bytes but not 0 or 257; a
    // passphrase slot needs at least 17, one more than its salt; flags 1, 2 and 3 are accepted, 0
    // and 4 are not.
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
    } cases[] = {
        {"passphrase slot", header_bytes(1, {pass_slot}), true},
        {"phone slot", header_bytes(2, {phone_slot}), true},
        {"both", header_bytes(3, {pass_slot, phone_slot}), true},
        {"17-byte passphrase slot", header_bytes(1, {Bytes(17, 1)}), true},
        {"256-byte slot", header_bytes(2, {Bytes(256, 1)}), true},
        {"flags 0", header_bytes(0, {}), false},
        {"flags 4", header_bytes(4, {phone_slot}), false},
        {"slot length 0", header_bytes(2, {Bytes{}}), false},
        {"slot length 257", header_bytes(2, {Bytes(257, 1)}), false},
        {"16-byte passphrase slot", header_bytes(1, {Bytes(16, 1)}), false},
        {"trailing byte",
         [&] {
             auto b = header_bytes(2, {phone_slot});
             // A header has to end exactly where its last slot ends.
             b.push_back(0);
             return b;
         }(),
         false},
        {"second slot missing", header_bytes(3, {pass_slot}), false},
        {"slot runs past the end",
         [&] {
             auto b = header_bytes(2, {phone_slot});
             // The length still says 72 while 71 bytes are left.
             b.pop_back();
             return b;
         }(),
         false},
        {"21 bytes",
         [&] {
             auto b = header_bytes(2, {});
             // The shortest prefix is 22 bytes, so this cuts off the flags.
             b.resize(21);
             return b;
         }(),
         false},
        {"4097 bytes",
         [&] {
             auto b = header_bytes(2, {phone_slot});
             // Zeros pad the 96-byte header to one byte past 4096.
             b.resize(4097);
             return b;
         }(),
         false},
        {"other magic",
         [&] {
             auto b = header_bytes(2, {phone_slot});
             b[4] = '2';
             return b;
         }(),
         false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_portable_header(c.bytes);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(parsed.error(), CoreError::format()) << c.what;
            continue;
        }
        // Encoding has to give back the same bytes, so parsing neither drops nor normalises
        // anything in these headers.
        EXPECT_EQ(encode_portable_header(*parsed).value(), c.bytes) << c.what;
    }
    // The writer refuses what the reader would refuse.
    PortableHeader bad;
    // This is a salt with nothing sealed behind it.
    bad.passphrase_slot = Bytes(16, 1);
    EXPECT_EQ(encode_portable_header(bad).error(), CoreError::format());
    bad.passphrase_slot = Bytes(257, 1);
    EXPECT_EQ(encode_portable_header(bad).error(), CoreError::format());
    // A header without slots would need flags 0, which the parser refuses too.
    EXPECT_EQ(encode_portable_header(PortableHeader{}).error(), CoreError::format());
}

TEST(Portable, QueriesOnDrivesWithoutAGoodHeader) {
    TempDir drive;
    EXPECT_EQ(read_portable_header(drive.path()).error(), kNoPortable);
    EXPECT_EQ(unlock_portable_with_phone(drive.path(), random_key32()).error(), kNoPortable);
    EXPECT_FALSE(portable_unlock_methods(drive.path()));
    EXPECT_FALSE(portable_drive_id(drive.path()));
    fs::create_directories(portable_folder(drive.path()));
    // Now a header is found and read but carries an unknown flag, so the error changes from no
    // Portable to format.
    write_bytes(portable_header_path(drive.path()), header_bytes(4, {}));
    EXPECT_EQ(read_portable_header(drive.path()).error(), CoreError::format());
    EXPECT_FALSE(portable_unlock_methods(drive.path()));
    EXPECT_FALSE(portable_drive_id(drive.path()));
}

// Whoever plugs a drive in chooses what "portable.ork" is; the drive list asks for it on the UI
// thread. Only a plain file of a header's size is read: a huge file is malformed without being
// read, and a pipe or a link (to a device, say) is no Portable at all, never waited on or followed.
TEST(Portable, HeaderThatIsNoPlainSmallFileIsNotRead) {
    struct Case {
        const char* what;
        // The return type is void because ASSERT_EQ, used in the pipe case, returns without a
        // value from the function it stands in.
        std::function<void(const fs::path&)> plant;
        CoreError error;
    };
    // Opening a pipe for reading normally blocks until a writer comes, and /dev/zero never ends. A
    // reader that tried either would hang here instead of failing an assertion.
    const Case cases[] = {
        {"a terabyte file",
         [](const fs::path& p) {
             // The file begins as a valid 96-byte header, so its size is the one reason to refuse
             // it. The resize then takes it to 2^40 bytes.
             write_bytes(p, header_bytes(2, {Bytes(72, 2)}));
             fs::resize_file(p, std::uintmax_t{1} << 40);
         },
         CoreError::format()},
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, kNoPortable},
        {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, kNoPortable},
    };
    for (const auto& c : cases) {
        TempDir drive;
        fs::create_directories(portable_folder(drive.path()));
        c.plant(portable_header_path(drive.path()));
        EXPECT_EQ(read_portable_header(drive.path()).error(), c.error) << c.what;
        EXPECT_FALSE(portable_drive_id(drive.path())) << c.what;
        EXPECT_FALSE(portable_unlock_methods(drive.path())) << c.what;
    }
}

TEST(Portable, PhoneRecord) {
    auto phone_key = random_key32();
    std::string id = "00112233445566778899aabbccddeeff";
    auto item = portable_phone_record(id, phone_key).value();
    EXPECT_EQ(item.name, "portable/" + id);
    // 5 bytes of magic, 16 of drive id and 32 of key add up to 53.
    ASSERT_EQ(item.record.size(), 53u);
    EXPECT_EQ(as_text(ByteView(item.record).first(5)), "ORPP1");
    EXPECT_EQ(read_portable_phone_record(id, item.record), phone_key);
    // Ids count in lower-case hex alone, so one drive cannot get two records whose names differ
    // just in case.
    EXPECT_EQ(portable_phone_record("00112233445566778899AABBCCDDEEFF", phone_key).error(), CoreError::format());

    Bytes record(item.record.begin(), item.record.end());
    auto with = [&](auto change) {
        Bytes b = record;
        change(b);
        return b;
    };
    // The record is tied to its drive id, so looking up an intact record under another drive's id
    // fails as well.
    struct Case {
        const char* what;
        std::string id;
        Bytes bytes;
    } cases[] = {
        {"52 bytes", id, with([](Bytes& b) { b.pop_back(); })},
        {"54 bytes", id, with([](Bytes& b) { b.push_back(0); })},
        {"magic", id, with([](Bytes& b) { b[2] = 'H'; })},
        {"another drive", "ffeeddccbbaa99887766554433221100", record},
        {"upper-case id", "00112233445566778899AABBCCDDEEFF", record},
    };
    for (const auto& c : cases) EXPECT_FALSE(read_portable_phone_record(c.id, c.bytes)) << c.what;
}

// A making cut at any file call leaves a drive without a Portable (which a new making then
// turns into one) or a Portable that opens with the key it was made with.
TEST(Portable, EveryFailingCallOfAMakingLeavesNoneOrAWholeOne) {
    const fs::path drive = "/media/usb";
    auto phone_key = random_key32();
    for (auto mode : {FaultMode::Error, FaultMode::Crash, FaultMode::PowerCut}) {
        bool completed = false;
        for (std::uint64_t k = 1; !completed; ++k) {
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << ", call " << k);
            FakeFileOps ops;
            // The drive's folder is made and synced through both parents before a fault is set.
            // Otherwise a power cut could take away /media/usb itself, and the test would no
            // longer be about the making.
            ASSERT_TRUE(ops.make_folders(drive));
            ASSERT_TRUE(ops.sync_folder("/media"));
            ASSERT_TRUE(ops.sync_folder("/"));
            ops.fail_call(k, mode);
            auto made = create_portable_drive(drive, std::nullopt, phone_key, ops);
            completed = !ops.fired();
            ops.restart();
            auto unlocked = unlock_portable_with_phone(drive, phone_key, ops);
            if (!unlocked) {
                // If the drive does not unlock, the making must not have reported success. The
                // error also has to be that there is no Portable: a half-written header would give
                // format and fail here.
                EXPECT_FALSE(made);
                EXPECT_EQ(unlocked.error(), kNoPortable);
                auto again = create_portable_drive(drive, std::nullopt, phone_key, ops);
                ASSERT_TRUE(again) << again.error().debug();
                unlocked = unlock_portable_with_phone(drive, phone_key, ops);
                ASSERT_TRUE(unlocked);
            } else if (made) {
                // An interrupted making may still leave a drive that unlocks. It then returned no
                // ark to compare, and the vault check below has to do.
                EXPECT_EQ(unlocked->ark, made->ark);
            }
            // Both branches end here with the ark taken from the header, which shows that header
            // and vault belong together.
            auto vault = vault_open(portable_vault_path(drive), unlocked->ark, ops);
            ASSERT_TRUE(vault) << vault.error().debug();
            EXPECT_TRUE(vault->index.empty());
        }
    }
}
