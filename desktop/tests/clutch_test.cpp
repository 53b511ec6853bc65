/*
 * Exercises a folder of sealed eggs on a real file system: saving under size limits, listing,
 * pruning by expiry, choosing what to deliver, and wiping with zeros before deletion. Most tests
 * save made-up eggs through the fixture, then compare what list_crumbs reports with what names_in
 * finds on the disk. Hard links kept outside the folder show the contents of files after their
 * deletion. Some tests change limits or environment variables of the whole process, and the limits
 * must be put back before other files are used.
 */
#include "visit/clutch.hpp"

#include <csignal>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link/eggs.hpp"
#include "platform/linux/private_files.hpp"
#include "support/test_files.hpp"
#include "base/bytes.hpp"
#include "base/text.hpp"

namespace orva::desktop {
namespace {

namespace fs = std::filesystem;

// One repeated byte makes an id easy to spot in a file name: 0xAB gives "ab" sixteen times.
core::DeviceId device(std::uint8_t value) {
    core::DeviceId id;
    id.fill(value);
    return id;
}

core::PublicKey32 wallet(std::uint8_t value) {
    core::PublicKey32 key;
    key.fill(value);
    return key;
}

/// Egg bytes of the given size whose header names the device, sequence and expiry; the clutch
/// reads nothing else.
core::Bytes egg(std::uint8_t device_byte, std::uint64_t sequence, std::uint64_t expires, std::size_t size = 176) {
    // The fields fill 16 + 3 * 8 = 40 bytes. The resize pads them with 0xEE up to the wanted size,
    // or cuts them off when a test asks for a single byte.
    auto id = device(device_byte);
    core::Bytes out(id.begin(), id.end());
    core::put_u64(out, sequence);
    // For expiries below 3600 this unsigned subtraction wraps to a huge number. The tests that use
    // such expiries depend on the last field alone.
    core::put_u64(out, expires - 3600);
    core::put_u64(out, expires);
    out.resize(size, 0xEE);
    return out;
}

using test::read_file_bytes;
using test::write_file_bytes;

// Sorted because a directory iterator promises no order. Nothing is filtered out, so temporary
// files and subfolders count too and a leftover shows up.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ClutchTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::fresh_test_folder("orva-clutch");
        // The clutch gets a subfolder so that witness links can sit in root, out of reach of the
        // listing yet on the same file system, as hard links require.
        fs::create_directories(root / "crumbs");
        clutch.folder = root / "crumbs";
    }
    void TearDown() override { fs::remove_all(root); }

    // Returns nothing on success and the error message otherwise. The default key suits tests that
    // do not care whose egg it is.
    std::optional<std::string> save(core::ByteView bytes, std::uint8_t key = 0x5a) {
        return save_crumb(clutch, bytes, wallet(key));
    }

    fs::path root;
    Clutch clutch;
};

TEST_F(ClutchTest, NamesAnEggByDeviceSequenceAndWalletKey) {
    // Computed with sha256sum over "orva/egg-key-tag/v1" and 32 bytes of 0x5a.
    EXPECT_EQ(core::hex_lower(egg_key_tag(wallet(0x5a))), "34456f3f2ff24257");
    ASSERT_EQ(save(egg(0xAB, 42, 5000)), std::nullopt);
    std::string device_hex;
    for (int i = 0; i < 16; ++i) device_hex += "ab";
    // The sequence is padded to twenty digits, enough for the largest 64-bit number, and the key
    // tag is eight bytes in hex.
    EXPECT_EQ(names_in(clutch.folder),
              std::vector<std::string>{device_hex + "-00000000000000000042-34456f3f2ff24257.crumb"});
}

TEST_F(ClutchTest, KeepsEggsWithinTheirSizeLimits) {
    struct Case {
        const char* name;
        std::size_t size;
        std::optional<std::string> result;
    };
    // The order matters: the first egg stays and keeps 176 bytes in use, so an egg of exactly 5
    // MiB no longer fits. A 16 MiB egg passes the check on a single egg's size and fails on the
    // clutch's limit.
    std::vector<Case> cases = {
        {"smallest egg", 176, std::nullopt},
        {"one byte short", 175, "not a crumb"},
        {"one byte over 16 MiB", 16'777'217, "not a crumb"},
        {"16 MiB, alone above the clutch's 5 MiB", 16'777'216, "crumb storage is full"},
        {"exactly 5 MiB is too much beside the first", 5'242'880, "crumb storage is full"},
    };
    std::uint64_t sequence = 1;
    // Each case has its own sequence, so none can replace an earlier egg.
    for (const auto& c : cases) {
        EXPECT_EQ(save(egg(1, sequence++, 5000, c.size)), c.result) << c.name;
    }
    EXPECT_EQ(list_crumbs(clutch).size(), 1u);
    EXPECT_EQ(names_in(clutch.folder).size(), 1u);
}

TEST_F(ClutchTest, FillsTheClutchToExactlyFiveMebibytes) {
    ASSERT_EQ(save(egg(1, 1, 5000, kClutchLimitBytes - 176 - 1)), std::nullopt);
    // Fails on its size and adds nothing, so the sums below start from the first egg alone.
    ASSERT_EQ(save(egg(1, 2, 5000, 1)), "not a crumb");
    // 5 MiB - 177 bytes in use: a 177-byte egg fills it exactly, one more byte does not fit.
    EXPECT_EQ(save(egg(1, 3, 5000, 178)), "crumb storage is full");
    EXPECT_EQ(save(egg(1, 3, 5000, 177)), std::nullopt);
    EXPECT_EQ(save(egg(1, 4, 5000, 176)), "crumb storage is full");
    // Replacing an egg counts the old file as well.
    EXPECT_EQ(save(egg(1, 3, 5000, 177)), "crumb storage is full");
    // Once an egg goes, there is room again.
    ASSERT_FALSE(delete_crumb(clutch, device(1), 3));
    // The deletion freed 177 bytes and this egg needs 176.
    EXPECT_EQ(save(egg(1, 4, 5000, 176)), std::nullopt);
}

TEST_F(ClutchTest, SavingTheSameEggTwiceLeavesOneFile) {
    ASSERT_EQ(save(egg(7, 9, 5000, 200)), std::nullopt);
    // Another size makes it plain which of the two files survived.
    auto second = egg(7, 9, 5000, 300);
    ASSERT_EQ(save(second), std::nullopt);
    auto entries = list_crumbs(clutch);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, 300u);
    EXPECT_EQ(read_file_bytes(entries[0].path), second);
    struct stat st {};
    ASSERT_EQ(::stat(entries[0].path.c_str(), &st), 0);
    // Only the owner may read or write the egg, and this holds after a replacement too.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ClutchTest, ListingWipesLeftoversAndMalformedEggsAndLeavesOtherFiles) {
    ASSERT_EQ(save(egg(1, 1, 5000)), std::nullopt);
    // The content is a well-formed egg; the .tmp ending alone marks it as the leftover of a broken
    // save.
    auto tmp = clutch.folder / (crumb_file_name(device(2), 1, egg_key_tag(wallet(1))) + ".tmp");
    write_file_bytes(tmp, egg(2, 1, 5000, 300));
    auto tiny = clutch.folder / crumb_file_name(device(3), 1, egg_key_tag(wallet(1)));
    // Ten bytes are below the 176 of the smallest egg, although the name is well formed.
    write_file_bytes(tiny, core::Bytes(10, 0x77));
    auto huge = clutch.folder / "huge.crumb";
    { std::ofstream(huge) << "x"; }
    // Growing the file this way sets its length without writing that many bytes.
    fs::resize_file(huge, kMaxCrumbBytes + 1);
    write_file_bytes(clutch.folder / "notes.txt", core::to_bytes("the owner's"));
    // Endings are compared with case, so this one is not an egg and stays, short as it is.
    write_file_bytes(clutch.folder / "upper.CRUMB", core::Bytes(10, 1));
    fs::create_directories(clutch.folder / "folder.crumb");
    // Second names show what the wipe left on the disk.
    fs::create_hard_link(tmp, root / "tmp-witness");
    fs::create_hard_link(tiny, root / "tiny-witness");

    auto entries = list_crumbs(clutch);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].device_id, device(1));
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_FALSE(fs::exists(tiny));
    EXPECT_FALSE(fs::exists(huge));
    // The link shares the file's data, so the zeros prove an overwrite before the unlink, and the
    // length shows that all 300 bytes were covered.
    EXPECT_EQ(read_file_bytes(root / "tmp-witness"), core::Bytes(300, 0));
    EXPECT_EQ(read_file_bytes(root / "tiny-witness"), core::Bytes(10, 0));
    EXPECT_TRUE(fs::exists(clutch.folder / "notes.txt"));
    EXPECT_TRUE(fs::exists(clutch.folder / "upper.CRUMB"));
    EXPECT_TRUE(fs::exists(clutch.folder / "folder.crumb"));
}

TEST_F(ClutchTest, AnEggThatCannotBeOpenedJustNowIsKept) {
    ASSERT_EQ(save(egg(1, 1, 5000)), std::nullopt);
    auto path = list_crumbs(clutch).at(0).path;
    auto bytes = read_file_bytes(path);
    // A leftover that the listing removes shows that the listing itself ran.
    auto leftover = clutch.folder / "leftover.crumb.tmp";
    write_file_bytes(leftover, core::Bytes(50, 1));

    // Too many open files: the folder can still be listed, the egg cannot be opened.
    int probe = ::open("/dev/null", O_RDONLY);
    // open returns the lowest free descriptor, so all below probe are in use. A limit of probe + 1
    // leaves room for exactly one more: were probe 5, descriptors 0 to 5 would be allowed. The
    // folder takes that one, and opening the egg then fails.
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(probe + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto during = list_crumbs(clutch);
    // Restored before the checks, which have to open files themselves.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    EXPECT_TRUE(during.empty());
    EXPECT_FALSE(fs::exists(leftover));
    // Failing to open an egg must not be taken for a malformed egg, or a passing shortage would
    // destroy it.
    EXPECT_EQ(read_file_bytes(path), bytes);
    EXPECT_EQ(list_crumbs(clutch).size(), 1u);
}

TEST_F(ClutchTest, ListsByExpiryAndPrunesAtTheExpiry) {
    ASSERT_EQ(save(egg(1, 1, 300)), std::nullopt);
    ASSERT_EQ(save(egg(1, 2, 100)), std::nullopt);
    ASSERT_EQ(save(egg(1, 3, 200)), std::nullopt);
    std::vector<std::uint64_t> expiries;
    for (const auto& e : list_crumbs(clutch)) expiries.push_back(e.expires);
    // Sorted by expiry, not by sequence: the eggs come back as 2, 3, 1.
    EXPECT_EQ(expiries, (std::vector<std::uint64_t>{100, 200, 300}));

    struct Step {
        std::uint64_t now;
        std::size_t wiped;
        std::size_t left;
    };
    // The steps share one clutch and build on each other. An egg goes once now reaches its expiry:
    // at 99 nothing, at 100 the first, at 250 the one for 200, at 299 nothing, at 300 the last.
    for (auto step : {Step{99, 0, 3}, Step{100, 1, 2}, Step{250, 1, 1}, Step{299, 0, 1}, Step{300, 1, 0}}) {
        EXPECT_EQ(prune_crumbs(clutch, step.now), step.wiped) << step.now;
        EXPECT_EQ(list_crumbs(clutch).size(), step.left) << step.now;
    }
}

TEST_F(ClutchTest, AnExpiryBeyondTheSignedRangeCountsAsPast) {
    // Read as a signed number this expiry is negative, so the egg sorts before 400 and is pruned
    // at 10, although unsigned it lies far in the future.
    ASSERT_EQ(save(egg(1, 1, 0x8000'0000'0000'0005ull)), std::nullopt);
    ASSERT_EQ(save(egg(1, 2, 400)), std::nullopt);
    auto entries = list_crumbs(clutch);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].sequence, 1u);
    EXPECT_EQ(prune_crumbs(clutch, 10), 1u);
    EXPECT_EQ(list_crumbs(clutch).at(0).sequence, 2u);
}

TEST_F(ClutchTest, DeletesOneEggWithZerosFirst) {
    EXPECT_EQ(delete_crumb(clutch, device(1), 1), std::make_error_code(std::errc::no_such_file_or_directory));
    // 70,000 bytes are more than one 65,536-byte piece, so the zeroing has to go on after the
    // first.
    ASSERT_EQ(save(egg(1, 1, 5000, 70'000)), std::nullopt);
    // Neighbours sharing the device or the leading digit of the sequence check that the deletion
    // matches both values in full.
    ASSERT_EQ(save(egg(1, 11, 5000)), std::nullopt);
    ASSERT_EQ(save(egg(2, 1, 5000)), std::nullopt);
    EXPECT_EQ(delete_crumb(clutch, device(1), 2), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(list_crumbs(clutch).size(), 3u);

    auto path = clutch.folder / crumb_file_name(device(1), 1, egg_key_tag(wallet(0x5a)));
    fs::create_hard_link(path, root / "witness");
    // An error code that converts to false means success.
    EXPECT_FALSE(delete_crumb(clutch, device(1), 1));
    EXPECT_EQ(read_file_bytes(root / "witness"), core::Bytes(70'000, 0));
    auto left = list_crumbs(clutch);
    ASSERT_EQ(left.size(), 2u);
    for (const auto& e : left) EXPECT_FALSE(e.device_id == device(1) && e.sequence == 1);
}

TEST_F(ClutchTest, OffersEachWalletOnlyItsOwnEggsInTheOrderTheyWereMade) {
    const std::uint8_t mine = 0x5a, other = 0x6b;
    // Expiries shuffled against the order of making.
    ASSERT_EQ(save(egg(0xA0, 10, 100), mine), std::nullopt);
    ASSERT_EQ(save(egg(0xA0, 2, 100), mine), std::nullopt);
    ASSERT_EQ(save(egg(0xA0, 1, 900), mine), std::nullopt);
    ASSERT_EQ(save(egg(0x10, 5, 50), mine), std::nullopt);
    ASSERT_EQ(save(egg(0xB0, 1, 100), other), std::nullopt);
    ASSERT_EQ(save(egg(0xC0, 1, 100), mine), std::nullopt);  // this visit's own
    // A file whose name does not match its header, and one without a key tag.
    write_file_bytes(clutch.folder / crumb_file_name(device(0xD0), 1, egg_key_tag(wallet(mine))), egg(0xD1, 1, 100));
    write_file_bytes(clutch.folder / (core::hex_lower(device(0xE0)) + "-00000000000000000001.crumb"),
                     egg(0xE0, 1, 100));
    // Six saved eggs and two written by hand: the listing shows all of them, and the choice is
    // made in crumbs_to_deliver.
    ASSERT_EQ(list_crumbs(clutch).size(), 8u);

    std::vector<std::pair<std::uint8_t, std::uint64_t>> order;
    // 0xC0 plays the device of the current visit, whose own egg is held back although it is made
    // for this wallet.
    for (const auto& e : crumbs_to_deliver(clutch, wallet(mine), device(0xC0)))
        order.emplace_back(e.device_id[0], e.sequence);
    // Ordered by device, then by sequence as a number, so 10 follows 2. Expiry plays no part:
    // sequence 1 expires last of the three from 0xA0 and still goes first.
    EXPECT_EQ(order,
              (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{0x10, 5}, {0xA0, 1}, {0xA0, 2}, {0xA0, 10}}));

    auto for_other = crumbs_to_deliver(clutch, wallet(other), device(0xC0));
    ASSERT_EQ(for_other.size(), 1u);
    EXPECT_EQ(for_other[0].device_id, device(0xB0));
    // A wallet with no eggs here gets an empty list.
    EXPECT_TRUE(crumbs_to_deliver(clutch, wallet(0x7c), device(0xC0)).empty());
}

TEST_F(ClutchTest, AFailedWriteLeavesNothingBehind) {
    // The egg's name is taken by a folder, so the rename fails.
    fs::create_directories(clutch.folder / crumb_file_name(device(1), 1, egg_key_tag(wallet(0x5a))) / "inside");
    EXPECT_EQ(save(egg(1, 1, 5000)), "could not save the crumb");
    // The one name left is the blocking folder, so the temporary file was removed after the failed
    // rename.
    EXPECT_EQ(names_in(clutch.folder).size(), 1u);

    // A full disk: the write stops short.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    // By default, writing past this limit raises SIGXFSZ and ends the process. With the signal
    // ignored, the write reports an error instead, as a full disk would. 100 bytes are too few for
    // an egg of 176.
    tight.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    auto result = save(egg(2, 1, 5000));
    // Put back before the checks, since the limit holds for every file the process writes.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, "could not save the crumb");
    EXPECT_EQ(names_in(clutch.folder).size(), 1u);

    // No folder at all.
    Clutch gone{root / "nowhere"};
    EXPECT_TRUE(list_crumbs(gone).empty());
    // Saving does not create a missing folder; that is left to clutch_folder.
    EXPECT_EQ(save_crumb(gone, egg(1, 1, 5000), wallet(1)), "could not save the crumb");
}

TEST_F(ClutchTest, HoldsRealEggsAsSealed) {
    // Ties the hand-made headers of egg() to the real format: a properly sealed egg must be read
    // with the same fields.
    core::PublicKey32 wallet_public{};
    std::array<std::uint8_t, 32> wallet_secret{};
    crypto_box_keypair(wallet_public.data(), wallet_secret.data());
    auto identity = core::new_device_identity();
    core::JournalEntry entry;
    entry.name = core::SecretString("wallet/bookmarks");
    entry.payload = core::to_secret(core::as_bytes("ORBM1..."));
    entry.sequence = 7;
    auto crumb = core::seal_entry_as_egg(entry, wallet_public, identity, 72 * 3600, 1'000'000);
    ASSERT_TRUE(crumb);
    ASSERT_EQ(save_crumb(clutch, *crumb, wallet_public), std::nullopt);

    auto entries = list_crumbs(clutch);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].device_id, identity.device_id);
    EXPECT_EQ(entries[0].sequence, 7u);
    // The lifetime of 72 * 3600 = 259,200 seconds is added to the sealing time, giving 1,259,200.
    EXPECT_EQ(entries[0].expires, 1'000'000u + 259'200u);
    EXPECT_EQ(entries[0].size, crumb->size());
    EXPECT_EQ(entries[0].key_tag, egg_key_tag(wallet_public));
    EXPECT_EQ(read_file_bytes(entries[0].path), *crumb);
    EXPECT_EQ(entries[0].path.filename().string(), core::hex_lower(identity.device_id) + "-00000000000000000007-" +
                                                       core::hex_lower(egg_key_tag(wallet_public)) + ".crumb");
    // Clears the secret key with a call that the compiler may not drop as a useless write.
    sodium_memzero(wallet_secret.data(), wallet_secret.size());
}

TEST(ClutchFolder, IsMadeInTheDataFolderForTheUserAlone) {
    auto root = test::fresh_test_folder("orva-clutch-folder");
    test::ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
    // With HOME unset, the location can come from XDG_DATA_HOME alone, so removing that later
    // leaves no folder to find.
    test::ScopedEnv home("HOME", std::nullopt);
    auto mode = [](const fs::path& folder) {
        struct stat st {};
        // EXPECT is needed here, as ASSERT can be used only in functions that return nothing.
        EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
        return st.st_mode & 0777;
    };
    auto clutch = clutch_folder();
    ASSERT_TRUE(clutch);
    EXPECT_EQ(clutch->folder, root / "data" / "Orva" / "crumbs");
    EXPECT_EQ(mode(clutch->folder), 0700u);
    EXPECT_EQ(mode(root / "data" / "Orva"), 0700u);  // the data folder too, not 0755
    EXPECT_TRUE(clutch_folder());                    // already there

    // A data folder an earlier run left readable by others is narrowed to the user.
    ::chmod((root / "data" / "Orva").c_str(), 0755);
    ::chmod(clutch->folder.c_str(), 0750);
    // Neither 0755 nor 0750 lets others write, so the folder is narrowed and used, unlike the 0777
    // below.
    EXPECT_TRUE(clutch_folder());
    EXPECT_EQ(mode(root / "data" / "Orva"), 0700u);
    EXPECT_EQ(mode(clutch->folder), 0700u);

    // A clutch others can write in is refused, not used as it is: they could delete eggs or
    // fill the clutch's limit.
    ::chmod(clutch->folder.c_str(), 0777);
    auto open = clutch_folder();
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), core::CoreError::rejected("others can write in the folder"));
    // A refused folder keeps its mode; nothing is repaired on the way.
    EXPECT_EQ(mode(clutch->folder), 0777u);
    fs::remove(clutch->folder);
    // The link leads to an existing folder, yet is refused for being a link.
    fs::create_directory_symlink(root, clutch->folder);
    auto linked = clutch_folder();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), core::CoreError::rejected("not a real folder"));

    { std::ofstream(root / "file") << "x"; }
    ::setenv("XDG_DATA_HOME", (root / "file").c_str(), 1);
    // The data path is now a plain file, so no folder can be made beneath it.
    EXPECT_FALSE(clutch_folder());
    ::unsetenv("XDG_DATA_HOME");
    auto none = clutch_folder();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), core::CoreError::rejected("no data folder is known"));
    fs::remove_all(root);
}

TEST(WipeFile, ZeroFillsInPiecesAndDeletesLinksWithoutFollowingThem) {
    auto root = test::fresh_test_folder("orva-wipe");
    // Two pieces and a short one.
    write_file_bytes(root / "egg", core::Bytes(2 * 65'536 + 17, 0x42));
    fs::create_hard_link(root / "egg", root / "witness");
    EXPECT_FALSE(wipe_file(root / "egg"));
    EXPECT_FALSE(fs::exists(root / "egg"));
    EXPECT_EQ(read_file_bytes(root / "witness"), core::Bytes(2 * 65'536 + 17, 0));

    write_file_bytes(root / "target", core::to_bytes("keep me"));
    fs::create_symlink(root / "target", root / "link");
    EXPECT_FALSE(wipe_file(root / "link"));
    // symlink_status looks at the link itself, where a plain exists would follow it to the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    // Wiping through the link would have zeroed a file that does not belong to the clutch.
    EXPECT_EQ(read_file_bytes(root / "target"), core::to_bytes("keep me"));

    EXPECT_EQ(wipe_file(root / "missing"), std::make_error_code(std::errc::no_such_file_or_directory));
    fs::remove_all(root);
}

}  // namespace
}  // namespace orva::desktop
