/*
 * Covers the update check from its decisions to the start of another version. The first tests feed
 * ready-made results to the functions that choose an outcome; RunCheckTest then runs whole checks
 * against a loopback feed and an install in a temporary folder. Hand-over and roll-back are tested
 * on the same state: "current.txt" names the version to open, "previous.txt" the one to go back to
 * and "skip.txt" the one not to offer. Several tests run check, roll-back and hand-over in turn,
 * so the order of their steps matters.
 */
#include "update/update_check.hpp"

#include <gtest/gtest.h>

#include "support/net.hpp"
#include "support/signed_list.hpp"
#include "support/temp_dir.hpp"
#include "support/test_feed.hpp"

using namespace orva::core;
using orva::test::make_installed;
using orva::test::read_text;
using orva::test::TempDir;
using orva::test::TestFeed;
using orva::test::write_text_file;
namespace fs = std::filesystem;

namespace {

using Kind = UpdateOutcome::Kind;

// Only the version counts for the decision; the other fields are fillers.
AppUpdate offer(const std::string& version) { return {Manifest{"orva", "stable", version, "", {}, 0}, Artifact{}}; }

}  // namespace

TEST(TrackerListStatus, Texts) {
    using R = UpdateResult<std::optional<std::string>>;
    EXPECT_EQ(tracker_list_status(R(std::string("3.1.0"))), "tracker list 3.1.0 installed (used from the next start)");
    EXPECT_EQ(tracker_list_status(R(std::nullopt)), "tracker list up to date");
    // A 404 means that the feed offers no list and is worded as such, while other failures keep
    // their reason in the text.
    EXPECT_EQ(tracker_list_status(R(update_fail("download failed: http status: 404"))),
              "this feed has no tracker list");
    EXPECT_EQ(tracker_list_status(R(update_fail("size mismatch"))), "tracker list not updated: size mismatch");
}

TEST(DecideAfterCheck, SkipAndFailures) {
    using R = UpdateResult<std::optional<AppUpdate>>;
    const std::string status = "tracker list up to date";
    struct Case {
        const char* what;
        R check;
        std::string skip;
        std::optional<UpdateOutcome> expected;
    };
    // An empty expected value means that the check reached no final outcome and the install should
    // go ahead.
    std::vector<Case> cases{
        {"failed", R(update_fail("bad version in manifest")), "",
         UpdateOutcome{Kind::Failed, "bad version in manifest", {}}},
        {"nothing newer", R(std::nullopt), "", UpdateOutcome{Kind::UpToDate, status, {}}},
        {"skipped", R(offer("1.3.0")), "1.3.0", UpdateOutcome{Kind::UpToDate, status, {}}},
        {"newer than skipped", R(offer("1.3.1")), "1.3.0", std::nullopt},
        {"skip compared exactly", R(offer("1.3.0")), "01.3.0", std::nullopt},
        {"no skip", R(offer("1.3.0")), "", std::nullopt},
    };
    // The skipped version is compared as text: "01.3.0" does not hold back 1.3.0, and skipping
    // 1.3.0 does not hold back 1.3.1.
    for (const auto& c : cases) EXPECT_EQ(decide_after_check(c.check, c.skip, status), c.expected) << c.what;
}

TEST(OutcomeOfInstall, InstalledEvenWhenPruningFailed) {
    using R = UpdateResult<std::optional<InstalledRelease>>;
    // A failed clean-up travels as a note; the outcome stays Installed because the new version is
    // in place.
    EXPECT_EQ(outcome_of_install(R(InstalledRelease{"2.0.0", "file error: Permission denied"}), "s"),
              (UpdateOutcome{Kind::Installed, "2.0.0", "file error: Permission denied"}));
    EXPECT_EQ(outcome_of_install(R(std::nullopt), "s"), (UpdateOutcome{Kind::UpToDate, "s", {}}));
    EXPECT_EQ(outcome_of_install(R(update_fail("an update is being installed")), "s"),
              (UpdateOutcome{Kind::Failed, "an update is being installed", {}}));
}

class RunCheckTest : public ::testing::Test {
protected:
    // Passing no filters folder leaves the tracker list out of the check. The clock is fixed at a
    // time before the feed's manifests expire.
    UpdateOutcome run(const std::optional<fs::path>& filters) {
        return run_update_check(layout_, filters, {feed_.fetch(), [] { return std::int64_t{1'900'000'000}; }});
    }
    TestFeed feed_;
    TempDir dir_;
    // Declared last, since it writes the install into dir_ with the address and key of feed_.
    InstallLayout layout_ = make_installed(dir_.path(), "1.2.0", feed_);
};

TEST_F(RunCheckTest, SkippedThenNewerInstalled) {
    // The line break must not keep the text from matching 1.3.0.
    write_text_file(dir_ / "skip.txt", "1.3.0\n");
    feed_.publish_release("1.3.0");
    EXPECT_EQ(run(dir_ / "filters"), (UpdateOutcome{Kind::UpToDate, "this feed has no tracker list", {}}));
    EXPECT_EQ(read_text(dir_ / "current.txt"), "1.2.0");

    feed_.publish_release("1.3.1");
    feed_.publish_list("tracker.example\n", "1.0.0");
    // A list is on the feed by now, but this run gets no filters folder and leaves it alone; the
    // last run is the one to install it.
    EXPECT_EQ(run(std::nullopt), (UpdateOutcome{Kind::Installed, "1.3.1", {}}));
    // Installing a newer version clears the skip, which was meant for 1.3.0 only.
    EXPECT_FALSE(fs::exists(dir_ / "skip.txt"));
    EXPECT_EQ(read_text(dir_ / "current.txt"), "1.3.1");
    // layout_ still says 1.2.0 is running, but 1.3.1 is already current, so the program part is up
    // to date and the outcome carries the list's status.
    EXPECT_EQ(run(dir_ / "filters"),
              (UpdateOutcome{Kind::UpToDate, "tracker list 1.0.0 installed (used from the next start)", {}}));
}

TEST_F(RunCheckTest, OffAndMissingKeys) {
    // An address without https switches the updater off instead of giving an error.
    write_text_file(layout_.program_folder / "orva-feed.txt", "http://plain.example/updates\n");
    EXPECT_EQ(run(std::nullopt).kind, Kind::Off);
    write_text_file(layout_.program_folder / "orva-feed.txt", feed_.feed_file());
    // Blank lines only, so no key is found. That has to be noticed before anything is fetched, as
    // the empty request list shows.
    write_text_file(layout_.program_folder / "orva-release.pub", "\n  \n");
    EXPECT_EQ(run(dir_ / "filters"), (UpdateOutcome{Kind::Failed, "no trusted release key beside Orva", {}}));
    EXPECT_TRUE(feed_.files.requests().empty());
}

TEST(HandOver, Target) {
    TempDir dir;
    InstallLayout installer{dir.path(), "1.2.0", dir / "versions/1.2.0", LayoutKind::Installer};
    InstallLayout appimage{dir.path(), "1.2.0", dir / "app/usr/share/orva", LayoutKind::AppImage};
    struct Case {
        const char* what;
        std::optional<InstallLayout> layout;
        bool handed_over;
        std::optional<std::string> current;
        std::optional<std::string> expected;
    };
    // An installer layout follows "current.txt" in both directions, so a roll-back to 1.1.0 takes
    // effect. An AppImage gives way to a newer version only. "1.3" lacks its third part and counts
    // as damaged.
    std::vector<Case> cases{
        {"no layout", std::nullopt, false, "1.3.0", std::nullopt},
        {"newer", installer, false, "1.3.0", "1.3.0"},
        {"older after update-back", installer, false, "1.1.0", "1.1.0"},
        {"handed over already", installer, true, "1.3.0", std::nullopt},
        {"the running one", installer, false, "1.2.0", std::nullopt},
        {"no current.txt", installer, false, std::nullopt, std::nullopt},
        {"damaged", installer, false, "1.3", std::nullopt},
        {"appimage newer", appimage, false, "1.3.0", "1.3.0"},
        {"appimage older", appimage, false, "1.1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears what the case before wrote, or "no current.txt" would read an old version.
        fs::remove(dir / "current.txt");
        if (c.current) write_text_file(dir / "current.txt", *c.current);
        EXPECT_EQ(hand_over_target(c.layout, c.handed_over), c.expected) << c.what;
    }
}

TEST(HandOver, StartsTheProgramWithTheMark) {
    TempDir dir;
    fs::path seen = dir / "seen.txt";
    fs::create_directories(dir / "versions/1.3.0");
    // The script writes to a ".part" file and renames it, so "seen.txt" appears with its content
    // complete and the wait below cannot catch it half written.
    write_text_file(dir / "versions/1.3.0/orva", "#!/bin/sh\necho \"$ORVA_HANDED_OVER $#\" > '" + seen.string() +
                                                     ".part'\nmv '" + seen.string() + ".part' '" + seen.string() +
                                                     "'\n");
    fs::permissions(dir / "versions/1.3.0/orva", fs::perms(0755));
    EXPECT_FALSE(hand_over_to_version(dir.path(), "1.4.0"));  // no program file
    EXPECT_FALSE(hand_over_to_version(dir.path(), "1.3"));
    ASSERT_TRUE(hand_over_to_version(dir.path(), "1.3.0"));
    // The call returns once the program has started, not when it has ended, so the result has to
    // be waited for.
    ASSERT_TRUE(orva::test::eventually([&] { return fs::exists(seen); }));
    // The mark is set to 1 in the environment, and the program gets no arguments.
    EXPECT_EQ(read_text(seen), "1 0\n");
}

TEST(RollBackUpdate, SkipsTheVersionLeftAndWaitsForNoInstall) {
    TempDir dir;
    // The version folders are never created here; the roll-back succeeds on the text files under
    // the root.
    InstallLayout layout{dir.path(), "1.2.0", dir / "versions/1.2.0", LayoutKind::Installer};
    auto refused = roll_back_update(layout);
    EXPECT_EQ(refused.error().text, "nothing to roll back to");

    write_text_file(dir / "current.txt", "1.2.0");
    write_text_file(dir / "previous.txt", "1.1.0");
    {
        // The block limits how long the lock is held: it is released at the closing brace, and the
        // next roll-back needs it free.
        auto held = InstallLock::try_take(dir.path());
        ASSERT_TRUE(held && *held);
        auto busy = roll_back_update(layout);
        EXPECT_EQ(busy.error().text, "an update is being installed");
        EXPECT_EQ(read_text(dir / "current.txt"), "1.2.0");
        EXPECT_FALSE(fs::exists(dir / "skip.txt"));
    }
    auto done = roll_back_update(layout);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->version, "1.1.0");
    EXPECT_EQ(done->note, std::nullopt);
    // The two files have swapped their versions, and the version left, 1.2.0, is skipped so that
    // the next check does not bring it straight back.
    EXPECT_EQ(read_text(dir / "current.txt"), "1.1.0");
    EXPECT_EQ(read_text(dir / "previous.txt"), "1.2.0");
    EXPECT_EQ(read_text(dir / "skip.txt"), "1.2.0");
    EXPECT_FALSE(fs::exists(dir / "skip.txt.tmp"));

    // skip.txt cannot be written: the roll-back stands and says so.
    fs::remove(dir / "skip.txt");
    // A folder that is not empty takes the place of the temporary file, so "skip.txt" cannot be
    // written through it.
    fs::create_directories(dir / "skip.txt.tmp/x");
    auto noted = roll_back_update(layout);
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->version, "1.2.0");
    // The second roll-back swaps back to 1.2.0. Only the note tells that the skip was not saved.
    EXPECT_TRUE(noted->note);
    EXPECT_EQ(read_text(dir / "current.txt"), "1.2.0");
}

TEST_F(RunCheckTest, InstallThenGoBackTwice) {
    feed_.publish_release("1.3.0");
    ASSERT_EQ(run(std::nullopt), (UpdateOutcome{Kind::Installed, "1.3.0", {}}));

    // Back to the version that runs; the one left is skipped by the next check.
    auto back = roll_back_update(layout_);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, "1.2.0");
    EXPECT_EQ(read_text(dir_ / "skip.txt"), "1.3.0");
    // The feed still offers 1.3.0, so without the skip this check would undo the roll-back.
    EXPECT_EQ(run(std::nullopt), (UpdateOutcome{Kind::UpToDate, "tracker list up to date", {}}));
    EXPECT_EQ(read_text(dir_ / "current.txt"), "1.2.0");
    // Current and running version are both 1.2.0 again, which leaves nothing to hand over to.
    EXPECT_EQ(hand_over_target(layout_, false), std::nullopt);

    // And forth again: 1.3.0 opens next start, and the program hands over to it.
    auto forth = roll_back_update(layout_);
    ASSERT_TRUE(forth);
    EXPECT_EQ(forth->version, "1.3.0");
    EXPECT_EQ(read_text(dir_ / "previous.txt"), "1.2.0");
    EXPECT_EQ(hand_over_target(layout_, false), "1.3.0");
    // Going back and forth changes which version is named and deletes neither folder.
    EXPECT_TRUE(fs::exists(dir_ / "versions/1.2.0/orva"));
    EXPECT_TRUE(fs::exists(dir_ / "versions/1.3.0/orva"));
}

TEST_F(RunCheckTest, AHostileReleaseChangesNoVersion) {
    auto archive = orva::test::make_zip({{"orva", "x"}, {"../../escaped", "x"}});
    // Hash, size and signature all match this archive, so the download is accepted and the refusal
    // comes from unpacking.
    auto manifest = feed_.app_manifest("1.3.0", archive);
    feed_.files.put(feed_.path_of(manifest["artifacts"][0]["url"]), std::string(as_text(archive)));
    feed_.publish_manifest(manifest);
    EXPECT_EQ(run(std::nullopt), (UpdateOutcome{Kind::Failed, "unsafe path in archive", {}}));
    EXPECT_EQ(read_text(dir_ / "current.txt"), "1.2.0");
    // "current.txt" and "previous.txt" change only after a complete unpack, so a refused archive
    // leaves both as they were.
    EXPECT_FALSE(fs::exists(dir_ / "previous.txt"));
    EXPECT_EQ(orva::test::tree_of(dir_ / "versions"),
              (std::vector<std::string>{"1.2.0/", "1.2.0/orva", "1.2.0/orva-feed.txt", "1.2.0/orva-release.pub"}));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escaped"));
}
