/*
 * Runs update_tracker_list against a loopback feed and checks the filters folder, the returned
 * text and the number of requests. The main test moves one folder through its states in order: no
 * list on the feed, first install, nothing newer, then repair of an edited list. The others check
 * that a refused download, an expired manifest or a taken lock leaves no filters folder at all.
 */
#include "update/tracker_update.hpp"

#include <gtest/gtest.h>

#include "support/signed_list.hpp"
#include "support/temp_dir.hpp"
#include "support/test_feed.hpp"
#include "update/installed_list.hpp"

using namespace orva::core;
using orva::test::read_text;
using orva::test::TempDir;
using orva::test::TestFeed;
using orva::test::tree_of;
using orva::test::write_text_file;
namespace fs = std::filesystem;

class TrackerUpdateTest : public ::testing::Test {
protected:
    // The slash added to the feed address checks that a trailing one does no harm. The result has
    // two layers: an error, or an optional version that is empty when nothing was installed.
    std::string updated() {
        auto result = update_tracker_list(feed_.feed() + "/", keys_, filters_, dir_ / "root", feed_.fetch(), now_);
        if (!result) return result.error().text;
        return *result ? "installed " + **result : "up to date";
    }
    TestFeed feed_;
    TempDir dir_;
    // This and keys_ are built from dir_ and feed_, so those two must be declared first.
    fs::path filters_ = dir_ / "data/filters";
    std::vector<std::string> keys_{feed_.key_line()};
    std::int64_t now_ = 1'900'000'000;
};

TEST_F(TrackerUpdateTest, InstallsANewerListAndLoadsIt) {
    EXPECT_EQ(updated(), "download failed: http status: 404");
    EXPECT_FALSE(fs::exists(filters_));
    feed_.publish_list("tracker.example\n", "3.0.0");
    EXPECT_EQ(updated(), "installed 3.0.0");
    EXPECT_EQ(tree_of(filters_), (std::vector<std::string>{"blocklist.txt", "manifest.json", "manifest.json.sig"}));
    auto loaded = load_installed_list(filters_, keys_);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->manifest.version, "3.0.0");

    // The same or an older version: only the manifest and its signature are fetched.
    for (auto version : {"3.0.0", "2.9.0"}) {
        // The content differs from the installed list, so a wrong install at this version would
        // show in "blocklist.txt" after the loop.
        feed_.publish_list("other.example\n", version);
        auto asked = feed_.files.requests().size();
        EXPECT_EQ(updated(), "up to date") << version;
        EXPECT_EQ(feed_.files.requests().size(), asked + 2);
    }
    EXPECT_EQ(read_text(filters_ / "blocklist.txt"), "tracker.example\n");

    // An edited list no longer verifies, so the feed's list replaces it at the same version.
    write_text_file(filters_ / "blocklist.txt", "edited\n");
    // The loop left version 2.9.0 on the feed, so 3.0.0 has to be published again before it can be
    // restored.
    feed_.publish_list("tracker.example\n", "3.0.0");
    EXPECT_EQ(updated(), "installed 3.0.0");
    EXPECT_EQ(read_text(filters_ / "blocklist.txt"), "tracker.example\n");
}

TEST_F(TrackerUpdateTest, RefusalsWriteNothing) {
    feed_.publish_list("tracker.example\n", "3.0.0");
    // Same length as the real list, 16 bytes, so the size check passes and only the hash differs.
    // "short" below already fails on size.
    feed_.files.put("/updates/filters/blocklist-3.0.0.txt", "tracker.examplX\n");
    EXPECT_EQ(updated(), "hash mismatch: download rejected");
    feed_.files.put("/updates/filters/blocklist-3.0.0.txt", "short\n");
    EXPECT_EQ(updated(), "size mismatch");
    // One second past the manifest's expiry. The served list is still the short one, yet expiry is
    // reported, so it is checked before the download.
    now_ = 4'000'000'001;
    EXPECT_EQ(updated(), "manifest expired: refusing stale feed");
    EXPECT_FALSE(fs::exists(filters_));
}

TEST_F(TrackerUpdateTest, WritesUnderTheInstallLock) {
    feed_.publish_list("tracker.example\n", "3.0.0");
    // The lock belongs to the install root, although the list itself is written to a folder
    // outside it.
    auto held = InstallLock::try_take(dir_ / "root");
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(updated(), "an update is being installed");
    EXPECT_FALSE(fs::exists(filters_));
}
