/*
 * Checks how an installation is located on disk and how its version files are read, switched,
 * rolled back and pruned. An install root holds current.txt, previous.txt and a "versions" folder
 * with one folder for each version. Switching moves the old current version into previous.txt,
 * rolling back swaps the two, and pruning uses both files to decide which folders stay. A damaged
 * version file has to stop an operation before it changes anything. The last test covers the lock
 * that admits one holder per root.
 */
#include "update/install_folder.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/signed_list.hpp"
#include "support/temp_dir.hpp"
#include "support/test_feed.hpp"
#include "update/update_error.hpp"

using namespace orva::core;
using orva::test::read_text;
using orva::test::TempDir;
using orva::test::tree_of;
using orva::test::write_text_file;
namespace fs = std::filesystem;

namespace {

// These two overloads reduce a Status or a Result to "ok" or its error text, so one string
// comparison covers success and failure.
std::string message(const Status& status) { return status ? "ok" : write_update_error(status.error()); }
template <typename T>
std::string message(const Result<T>& result) {
    return result ? "ok" : write_update_error(result.error());
}

}  // namespace

TEST(ParseVersion, NumbersAndOrder) {
    EXPECT_EQ(parse_version("01.2.3"), (VersionNumbers{1, 2, 3}));
    EXPECT_EQ(parse_version("999999999.0.0"), (VersionNumbers{999'999'999, 0, 0}));
    // A part may have at most nine digits, so ten digits are refused even where the number would
    // fit in 32 bits. Signs, spaces, suffixes and empty parts are refused too.
    for (std::string_view bad : {"1.2", "1.2.3.4", "1.2.3-beta", " 1.2.3", "1..3", "+1.2.3", "1234567890.0.0", ""})
        EXPECT_EQ(parse_version(bad), std::nullopt) << bad;
    // Compared as text, "1.10.0" would sort before "1.9.9"; the parts have to be compared as
    // numbers.
    EXPECT_LT(*parse_version("1.9.9"), *parse_version("1.10.0"));
    EXPECT_EQ(greater_version("1.2.0", "1.10.0"), "1.10.0");
    EXPECT_EQ(greater_version("0.0.0", "2.0.0"), "2.0.0");
    // Text that does not parse loses to a version that does, so a bad value cannot hide a good
    // one.
    EXPECT_EQ(greater_version("junk", "2.0.0"), "2.0.0");
}

TEST(InstallLayoutTest, FoundFromTheExecutableAndTheAppImageVariables) {
    TempDir dir;
    fs::path root = dir / "Programs/Orva";
    fs::path appdir = dir / "app.mount";
    // Only the AppImage tree is created on disk, because its version is read from version.txt. The
    // installer cases are settled by the path of the executable alone.
    fs::create_directories(appdir / "usr/share/orva");
    write_text_file(appdir / "usr/share/orva/version.txt", "2.0.1\n");
    fs::path data = dir / "data/Orva";
    struct Case {
        const char* what;
        LayoutInputs inputs;
        std::optional<InstallLayout> expected;
    };
    // The inputs are, in order, the executable, the value of APPDIR, whether APPIMAGE is set, and
    // the data folder. In the "deeper" case the search passes "versions/lib", as "lib" is no
    // version, and goes on up to "versions/1.2.3". The folder "app.mount2" starts with the same
    // letters as "app.mount" but is a different folder, so the containment test has to work on
    // whole path parts.
    std::vector<Case> cases{
        {"installer",
         {root / "versions/1.2.3/orva", {}, false, data},
         InstallLayout{root, "1.2.3", root / "versions/1.2.3", LayoutKind::Installer}},
        {"deeper, a non-version folder passed over",
         {root / "versions/1.2.3/versions/lib/bin/orva", {}, false, data},
         InstallLayout{root, "1.2.3", root / "versions/1.2.3", LayoutKind::Installer}},
        {"two parts", {root / "versions/1.2/orva", {}, false, data}, std::nullopt},
        {"case of versions", {root / "Versions/1.2.3/orva", {}, false, data}, std::nullopt},
        {"appimage",
         {appdir / "usr/bin/orva", appdir.string(), true, data},
         InstallLayout{data / "app", "2.0.1", appdir / "usr/share/orva", LayoutKind::AppImage}},
        {"appimage without APPIMAGE", {appdir / "usr/bin/orva", appdir.string(), false, data}, std::nullopt},
        {"relative APPDIR", {appdir / "usr/bin/orva", "app.mount", true, data}, std::nullopt},
        {"executable outside APPDIR", {dir / "app.mount2/usr/bin/orva", appdir.string(), true, data}, std::nullopt},
        {"no data folder", {appdir / "usr/bin/orva", appdir.string(), true, std::nullopt}, std::nullopt},
        {"no executable", {std::nullopt, appdir.string(), true, data}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_install_layout(c.inputs), c.expected) << c.what;
    // Without a layout there is no folder or file to name the version, so a built-in one is
    // returned.
    EXPECT_EQ(running_version(std::nullopt), "0.1.0");
}

TEST(VersionFiles, ReadCurrentVersion) {
    TempDir dir;
    EXPECT_EQ(read_current_version(dir.path()), Result<std::string>("0.0.0"));
    struct Case {
        std::string content, expected;
    };
    // White space at the ends is dropped, but the text is otherwise returned as written, so
    // "01.4.0" keeps its zero. Bytes that are not valid UTF-8 give a file error, not the "damaged"
    // message.
    for (const auto& c :
         std::vector<Case>{{"1.4.0\r\n", "ok 1.4.0"},
                           {"01.4.0", "ok 01.4.0"},
                           {"1.2.3-beta", "current.txt is damaged"},
                           {"  \n", "current.txt is damaged"},
                           {"\xff\xfe", "file error: Invalid or incomplete multibyte or wide character"}}) {
        write_text_file(dir / "current.txt", c.content);
        auto read = read_current_version(dir.path());
        EXPECT_EQ(read ? "ok " + *read : message(read), c.expected) << c.content;
    }
}

TEST(VersionFiles, SwitchWritesThroughSiblingsAndKeepsPrevious) {
    TempDir dir;
    ASSERT_TRUE(switch_current_version(dir.path(), "1.0.0"));
    EXPECT_EQ(read_text(dir / "current.txt"), "1.0.0");
    // The first switch has no earlier version to keep, so it must not create previous.txt.
    EXPECT_FALSE(fs::exists(dir / "previous.txt"));
    ASSERT_TRUE(switch_current_version(dir.path(), "1.1.0"));
    EXPECT_EQ(read_text(dir / "current.txt"), "1.1.0");
    EXPECT_EQ(read_text(dir / "previous.txt"), "1.0.0");
    // The complete listing shows that no temporary sibling is left after a switch.
    EXPECT_EQ(tree_of(dir.path()), (std::vector<std::string>{"current.txt", "previous.txt"}));

    // The old version is validated before anything is written. Otherwise "broken" would replace
    // 1.0.0 in previous.txt and the way back would be lost.
    write_text_file(dir / "current.txt", "broken");
    EXPECT_EQ(message(switch_current_version(dir.path(), "1.2.0")), "current.txt is damaged");
    EXPECT_EQ(read_text(dir / "previous.txt"), "1.0.0");
}

TEST(VersionFiles, RollBackTwiceReturnsToTheStart) {
    TempDir dir;
    EXPECT_EQ(message(roll_back(dir.path())), "nothing to roll back to");
    write_text_file(dir / "previous.txt", "1.x");
    EXPECT_EQ(message(roll_back(dir.path())), "previous.txt is damaged");

    // No "versions" folder exists here, so roll_back works from the two text files alone. The
    // newline after 1.0.0 is trimmed on the way into current.txt.
    write_text_file(dir / "current.txt", "1.1.0");
    write_text_file(dir / "previous.txt", "1.0.0\n");
    auto first = roll_back(dir.path());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->version, "1.0.0");
    EXPECT_EQ(read_text(dir / "current.txt"), "1.0.0");
    EXPECT_EQ(read_text(dir / "previous.txt"), "1.1.0");
    auto second = roll_back(dir.path());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->version, "1.1.0");
    EXPECT_EQ(read_text(dir / "current.txt"), "1.1.0");
    EXPECT_EQ(read_text(dir / "previous.txt"), "1.0.0");
}

TEST(VersionFiles, RollBackReportsALateFailureAsDone) {
    // "current.txt" is switched, then "previous.txt" cannot be replaced: the version that now
    // opens is the one reported, with the failure beside it.
    TempDir dir;
    write_text_file(dir / "current.txt", "1.1.0");
    write_text_file(dir / "previous.txt", "1.0.0");
    fs::create_directory(dir / "previous.txt.tmp");  // the sibling cannot be written
    // A file inside makes the blocking directory non-empty, so it cannot be removed as an empty
    // one could.
    write_text_file(dir / "previous.txt.tmp/x", "");
    auto done = roll_back(dir.path());
    // Returning an error here would suggest that nothing had changed, although current.txt already
    // names 1.0.0.
    ASSERT_TRUE(done) << message(done);
    EXPECT_EQ(done->version, "1.0.0");
    ASSERT_TRUE(done->late_failure);
    EXPECT_EQ(read_text(dir / "current.txt"), "1.0.0");
}

TEST(PruneVersions, KeepsCurrentPreviousRunningAndFiles) {
    struct Case {
        const char* what;
        std::optional<std::string_view> running;
        std::vector<std::string> left;
    };
    for (const auto& c : std::vector<Case>{
             {"current and previous", std::nullopt, {"1.1.0/", "1.2.0/", "notes.txt"}},
             // After "update-back" and a later install the running version is neither.
             {"and the running one", "1.0.0", {"1.0.0/", "1.1.0/", "1.2.0/", "notes.txt"}},
         }) {
        TempDir dir;
        // 1.0.0 is neither current nor previous, so it survives only when it is the running
        // version. The "1.3.0.tmp" folder goes in both cases even though it contains a file.
        for (auto name : {"1.0.0", "1.1.0", "1.2.0", "1.3.0.tmp"}) fs::create_directories(dir / "versions" / name);
        write_text_file(dir / "versions/1.3.0.tmp/orva", "x");
        write_text_file(dir / "versions/notes.txt", "x");
        write_text_file(dir / "current.txt", "1.2.0");
        write_text_file(dir / "previous.txt", "1.1.0");
        ASSERT_TRUE(prune_versions(dir.path(), c.running)) << c.what;
        std::vector<std::string> left;
        // The slash marks directories, so the comparison also shows that notes.txt is still a
        // plain file.
        for (const auto& entry : fs::directory_iterator(dir / "versions"))
            left.push_back(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
        // The order of directory_iterator is unspecified, so the names are sorted before they are
        // compared.
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left) << c.what;
    }
    // With an unreadable current version pruning cannot tell what to keep, so it must fail before
    // it deletes anything.
    TempDir damaged;
    fs::create_directories(damaged / "versions/1.0.0");
    write_text_file(damaged / "current.txt", "bad");
    EXPECT_EQ(message(prune_versions(damaged.path(), std::nullopt)), "current.txt is damaged");
    EXPECT_TRUE(fs::exists(damaged / "versions/1.0.0"));
}

TEST(PreviousVersion, NeedsTheProgramFile) {
    TempDir dir;
    InstallLayout layout{dir.path(), "1.1.0", dir / "versions/1.1.0", LayoutKind::Installer};
    // The answer stays empty through two steps: first there is no previous.txt, then it names a
    // version whose program file is absent. An empty file named "orva" is enough for the last
    // step, so presence is tested and not content.
    EXPECT_EQ(previous_version_available(layout), std::nullopt);
    write_text_file(dir / "previous.txt", "1.0.0\n");
    EXPECT_EQ(previous_version_available(layout), std::nullopt);
    fs::create_directories(dir / "versions/1.0.0");
    write_text_file(dir / "versions/1.0.0/orva", "");
    EXPECT_EQ(previous_version_available(layout), "1.0.0");
}

TEST(InstallLockTest, OneHolderAtATime) {
    TempDir dir;
    // The root does not exist yet, so taking the lock has to create what it needs. The outer
    // result reports errors and the inner value tells whether the lock was obtained.
    auto first = InstallLock::try_take(dir / "root");
    ASSERT_TRUE(first && *first);
    // A second open file is refused even in the same process, as another process would be.
    auto second = InstallLock::try_take(dir / "root");
    ASSERT_TRUE(second);
    // A lock held elsewhere is a normal answer, not an error, which is why the outer result is
    // still good.
    EXPECT_FALSE(*second);
    // Destroying the holder releases the lock, and the next attempt succeeds.
    first->reset();
    auto third = InstallLock::try_take(dir / "root");
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
}
