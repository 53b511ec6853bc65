/*
 * Follows a release from its archive to an installed version, one stage per fixture. ReleaseTest
 * unpacks ZIP files built in memory, DownloadTest fetches artifacts from a loopback feed, and
 * InstallTest runs the whole update against an install root in a temporary folder. The fixtures
 * turn each result into a short text, so an assertion names the exact refusal. Most refusals are
 * paired with a look at the folder tree or the server's request list, to show how far the code got
 * before it stopped.
 */
#include "update/release.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "crypto/keys.hpp"
#include "support/files.hpp"
#include "support/signed_list.hpp"
#include "support/temp_dir.hpp"
#include "support/test_feed.hpp"

using namespace orva::core;
using orva::test::make_zip;
using orva::test::read_text;
using orva::test::TempDir;
using orva::test::TestFeed;
using orva::test::tree_of;
using orva::test::write_bytes;
using orva::test::write_text_file;
using orva::test::ZipEntry;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& path) {
    // lstat reports a link itself instead of its target. The mask 07777 keeps the setuid, setgid
    // and sticky bits, so a setuid bit left on a file would show as 04755 instead of 0755.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

}  // namespace

TEST(EntryNames, SafeAndUnsafe) {
    for (std::string_view safe : {"dir/", "dir/file", "orva", "a/b/c.txt", "caf\xc3\xa9"})
        EXPECT_TRUE(is_safe_entry_name(safe)) << safe;
    // One byte more than the 255 that common Linux file systems allow for a single name.
    std::string long_segment(256, 'a');
    // Each round adds 9 bytes, so the loop stops at 4104 and the "x" makes 4105. The segments are
    // only 8 characters long, which leaves the total length as the reason for refusal.
    std::string long_path;
    while (long_path.size() <= 4096) long_path += "abcdefgh/";
    long_path += "x";
    // The bytes \xc2\x85 are the control character U+0085 in UTF-8. Non-ASCII text as such is
    // accepted, as "caf\xc3\xa9" above shows.
    for (std::string_view unsafe : std::vector<std::string_view>{
             "../x", "a/../b", "/abs", "C:x", "a\\b", "a//b", "./a", "", "/", "a/\x01", "a\x7f", "a\xc2\x85",
             std::string_view(long_segment), std::string_view(long_path)})
        EXPECT_FALSE(is_safe_entry_name(unsafe)) << unsafe;
}

class ReleaseTest : public ::testing::Test {
protected:
    // The counter gives each archive its own file name, so a test can hold several at once, as
    // EntryCountLimit does.
    fs::path archive(const std::vector<ZipEntry>& entries) {
        fs::path path = dir_ / ("a" + std::to_string(++count_) + ".zip");
        write_bytes(path, make_zip(entries));
        return path;
    }
    // Gives "unpacked" or the error text. No running version is passed, so an existing folder of
    // the same version may be replaced.
    std::string unpacked(const fs::path& zip, const std::string& version = "2.0.0") {
        auto result = unpack_release(zip, root_, version);
        return result ? "unpacked" : result.error().text;
    }

    TempDir dir_;
    // Initialised from dir_, which therefore has to be declared before it.
    fs::path root_ = dir_ / "root";
    int count_ = 0;
};

TEST_F(ReleaseTest, UnpacksWithMaskedModes) {
    auto zip = archive({{"orva", "#!/bin/sh\n", 0100644},  // the program runs whatever its entry says
                        {"tool", "x", 0104755},            // setuid dropped
                        {"plain.txt", "x", 0},             // no mode stored
                        {"group.txt", "x", 0100664},
                        {"lib/", "", 040755},
                        {"lib/data.bin", std::string(100'000, 'd'), 0100600}});
    ASSERT_EQ(unpacked(zip), "unpacked");
    fs::path v = root_ / "versions/2.0.0";
    EXPECT_EQ(tree_of(v), (std::vector<std::string>{"group.txt", "lib/", "lib/data.bin", "orva", "plain.txt", "tool"}));
    EXPECT_EQ(mode_of(v / "orva"), 0755u);
    EXPECT_EQ(mode_of(v / "tool"), 0755u);
    EXPECT_EQ(mode_of(v / "plain.txt"), 0644u);
    // 0664 loses the group write bit and becomes 0644, while 0600 has nothing to lose and stays as
    // stored.
    EXPECT_EQ(mode_of(v / "group.txt"), 0644u);
    EXPECT_EQ(mode_of(v / "lib/data.bin"), 0600u);
    EXPECT_EQ(read_text(v / "lib/data.bin"), std::string(100'000, 'd'));
    // The version is built in a ".tmp" folder beside its final place, and nothing of that name may
    // remain after a success.
    EXPECT_FALSE(fs::exists(root_ / "versions/2.0.0.tmp"));
}

// Every archive must be refused as a whole. In the first case a good entry comes before the bad
// one, so "ok.txt" must be gone as well.
TEST_F(ReleaseTest, HostileArchivesWriteNothingOutsideStaging) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string expected;
    };
    // The mode 0120777 marks a symlink entry whose data is the link target. "symlink then file"
    // tries to write through a link made by an earlier entry of the same archive.
    std::vector<Case> cases{
        {"parent", {{"ok.txt", "x"}, {"../escaped", "x"}}, "unsafe path in archive"},
        {"inner parent", {{"a/../../escaped", "x"}}, "unsafe path in archive"},
        {"absolute", {{(dir_ / "escaped").string(), "x"}}, "unsafe path in archive"},
        {"symlink", {{"link", "../../escaped", 0120777}}, "unsafe path in archive"},
        {"symlink then file", {{"link", "..", 0120777}, {"link/escaped", "x"}}, "unsafe path in archive"},
        {"over-long name", {{std::string(300, 'n'), "x"}}, "unsafe path in archive"},
        {"not a zip", {}, "archive is damaged"},
    };
    for (const auto& c : cases) {
        fs::path zip = archive(c.entries);
        // An empty entry list stands for the case that is no ZIP at all: the file is overwritten
        // with text that merely starts with the letters "PK".
        if (c.entries.empty()) write_text_file(zip, "PK but not really");
        EXPECT_EQ(unpacked(zip), c.expected) << c.what;
        // The empty "versions/" folder may stay, but neither a staging folder nor a version
        // folder. tree_of covers the root, the next check the folder above it.
        EXPECT_EQ(tree_of(root_), (std::vector<std::string>{"versions/"})) << c.what;
        EXPECT_FALSE(fs::exists(dir_ / "escaped")) << c.what;
    }
}

// The limit is inclusive: 100,000 entries unpack and 100,001 are refused.
TEST_F(ReleaseTest, EntryCountLimit) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 100'000; ++i) entries.push_back({"d/" + std::to_string(i), "", 0});
    fs::path allowed = archive(entries);
    entries.push_back({"one-more", "", 0});
    fs::path refused = archive(entries);
    // The refused archive goes first, because the tree check after it expects that no version has
    // been unpacked yet.
    EXPECT_EQ(unpacked(refused), "archive has too many entries");
    EXPECT_EQ(tree_of(root_), (std::vector<std::string>{"versions/"}));
    EXPECT_EQ(unpacked(allowed), "unpacked");
}

TEST_F(ReleaseTest, LeftoversReplacedAndTheRunningVersionNeverTouched) {
    // Two kinds of leftovers, an abandoned staging folder and a complete folder of the same
    // version, each with a file that the new archive lacks. Merging instead of replacing would
    // leave "stale" behind.
    fs::create_directories(root_ / "versions/2.0.0.tmp");
    write_text_file(root_ / "versions/2.0.0.tmp/stale", "x");
    fs::create_directories(root_ / "versions/2.0.0");
    write_text_file(root_ / "versions/2.0.0/stale", "x");
    ASSERT_EQ(unpacked(archive({{"orva", "new"}})), "unpacked");
    EXPECT_EQ(tree_of(root_ / "versions"), (std::vector<std::string>{"2.0.0/", "2.0.0/orva"}));

    // The last argument names the running version. The same version was replaced without complaint
    // above, where that argument was left out.
    auto over_running = unpack_release(archive({{"orva", "newer"}}), root_, "2.0.0", "2.0.0");
    EXPECT_EQ(over_running.error().text, "refusing to unpack over the running version");
    EXPECT_EQ(read_text(root_ / "versions/2.0.0/orva"), "new");
    EXPECT_EQ(unpacked(archive({{"orva", "x"}}), "2.0"), "bad version");
}

class DownloadTest : public ::testing::Test {
protected:
    // Serves the body and returns a description that matches it. Tests copy the description and
    // spoil one field, so each refusal has a single cause.
    Artifact artifact(const std::string& name, const std::string& body) {
        feed_.files.put("/updates/stable/" + name, body);
        return {"linux-x86_64", feed_.feed() + "/stable/" + name, hex_lower(sha256(as_bytes(body))), body.size()};
    }
    std::string downloaded(const Artifact& a) {
        auto result = download_artifact(a, dir_ / "downloads", feed_.fetch());
        return result ? "saved " + result->filename().string() : result.error().text;
    }
    TestFeed feed_;
    TempDir dir_;
};

TEST_F(DownloadTest, ChecksBeforeWriting) {
    auto good = artifact("orva-1.zip", "archive bytes");
    auto upper = good;
    // The digest is compared without regard to letter case.
    upper.sha256 = ascii_upper(good.sha256);
    EXPECT_EQ(downloaded(upper), "saved orva-1.zip");
    EXPECT_EQ(read_text(dir_ / "downloads/orva-1.zip"), "archive bytes");
    // Cleared so that the check after the refusals can show that none of them created the folder.
    fs::remove_all(dir_ / "downloads");

    auto shorter = good;
    shorter.size -= 1;
    EXPECT_EQ(downloaded(shorter), "size mismatch");
    auto wrong = good;
    // Swaps the first digit for another valid one whatever it was, so the digest stays well formed
    // and fails only in the comparison.
    wrong.sha256[0] = wrong.sha256[0] == '0' ? '1' : '0';
    EXPECT_EQ(downloaded(wrong), "hash mismatch: download rejected");
    auto huge = good;
    // One byte over 512 MiB (536,870,912). The server would send just 13 bytes, so the refusal
    // comes from the stated size.
    huge.size = 536'870'913;
    EXPECT_EQ(downloaded(huge), "response too large");
    EXPECT_FALSE(fs::exists(dir_ / "downloads"));

    // Taken before the loop: a bad file name has to be refused from the URL alone, without a
    // request. The four cases are an empty name, a leading dot, a query and a space.
    std::size_t asked = feed_.files.requests().size();
    for (std::string url : {"/stable/", "/stable/.hidden.zip", "/stable/orva-1.zip?x=1", "/stable/orva 1.zip"}) {
        auto bad = good;
        bad.url = feed_.feed() + url;
        EXPECT_EQ(downloaded(bad), "bad artifact file name") << url;
    }
    EXPECT_EQ(feed_.files.requests().size(), asked);  // nothing fetched
}

class InstallTest : public ::testing::Test {
protected:
    // The running version is passed apart from "current.txt", which lets a test make the two
    // differ.
    UpdateRequest request(const std::string& running) {
        return {feed_.feed(), "stable", {feed_.key_line()}, dir_.path(), "linux-x86_64", running, feed_.fetch(), {}};
    }
    std::string installed(const std::string& running) {
        auto result = install_app_update(request(running));
        if (!result) return result.error().text;
        return *result ? "installed " + (*result)->version : "nothing newer";
    }
    TestFeed feed_;
    TempDir dir_;
};

TEST_F(InstallTest, InstallSwitchPrune) {
    orva::test::make_installed(dir_.path(), "1.0.0", feed_);
    // Neither the new, the previous nor the running version, so the install must prune it.
    fs::create_directories(dir_ / "versions/0.9.0");
    feed_.publish_release("1.1.0");
    EXPECT_EQ(installed("1.0.0"), "installed 1.1.0");
    EXPECT_EQ(read_text(dir_ / "current.txt"), "1.1.0");
    EXPECT_EQ(read_text(dir_ / "previous.txt"), "1.0.0");
    EXPECT_FALSE(fs::exists(dir_ / "downloads"));
    EXPECT_EQ(tree_of(dir_ / "versions/1.1.0"),
              (std::vector<std::string>{"orva", "orva-feed.txt", "orva-release.pub"}));
    EXPECT_EQ(mode_of(dir_ / "versions/1.1.0/orva"), 0755u);
    EXPECT_FALSE(fs::exists(dir_ / "versions/0.9.0"));
    // The caller still runs 1.0.0, but "current.txt" already names 1.1.0, so the same release is
    // not installed twice.
    EXPECT_EQ(installed("1.0.0"), "nothing newer");

    // Gone back to 1.0.0 while 1.1.0 runs; a later install keeps the running version.
    write_text_file(dir_ / "current.txt", "1.0.0");
    write_text_file(dir_ / "previous.txt", "1.1.0");
    feed_.publish_release("1.2.0");
    EXPECT_EQ(installed("1.1.0"), "installed 1.2.0");
    // The previous version is the one "current.txt" named before the install, not the one that was
    // running. With the new version that makes three folders to keep.
    EXPECT_EQ(read_text(dir_ / "previous.txt"), "1.0.0");
    for (auto kept : {"1.0.0", "1.1.0", "1.2.0"}) EXPECT_TRUE(fs::exists(dir_ / "versions" / kept)) << kept;
}

TEST_F(InstallTest, AFailedDownloadChangesNothing) {
    orva::test::make_installed(dir_.path(), "1.0.0", feed_);
    // The manifest is signed and describes the real archive; only the served bytes are swapped for
    // "tampered". Their length differs, so the size check reports first.
    auto archive = make_zip(orva::test::release_entries("1.1.0", feed_.feed_file(), feed_.key_line()));
    auto manifest = feed_.app_manifest("1.1.0", archive);
    feed_.files.put(feed_.path_of(manifest["artifacts"][0]["url"]), "tampered");
    feed_.publish_manifest(manifest);
    // With the lock file already in the snapshot, one left by the attempt does not count as a
    // change.
    write_text_file(dir_ / "install.lock", "");
    auto before = tree_of(dir_.path());
    EXPECT_EQ(installed("1.0.0"), "size mismatch");
    EXPECT_EQ(tree_of(dir_.path()), before);
    EXPECT_EQ(read_text(dir_ / "current.txt"), "1.0.0");
}

TEST_F(InstallTest, OneInstallAtATime) {
    orva::test::make_installed(dir_.path(), "1.0.0", feed_);
    feed_.publish_release("1.1.0");
    // Held until the end of the test, so the install below meets a taken lock.
    auto held = InstallLock::try_take(dir_.path());
    ASSERT_TRUE(held && *held);
    auto before = tree_of(dir_.path());
    EXPECT_EQ(installed("1.0.0"), "an update is being installed");
    EXPECT_EQ(tree_of(dir_.path()), before);
    // The lock is tried before the feed is asked, so not even the manifest is requested.
    EXPECT_TRUE(feed_.files.requests().empty());
}
