// Install mode: what a setup writes into a fresh install folder, over an older, the same and a
// newer version, and what it says and starts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "dotted_version.hpp"
#include "file_writes.hpp"
#include "support/installer_fixture.hpp"

namespace orva::installer::test {
namespace {

namespace fs = std::filesystem;

using InstallMode = InstallerTest;

// The mask drops the file type bits and keeps the permission bits. A missing file gives 0, which
// fails the comparisons with 0755 and 0644.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(InstallMode, FreshInstallWritesTheVersionFolderLauncherAndVersionFile) {
    ASSERT_EQ(run({"--quiet"}), ExitCode::Done);
    fs::path version = paths_.install_folder / "versions" / "0.2.1";
    EXPECT_EQ(read_text(version / "orva"), program_bytes_);
    EXPECT_EQ(mode_of(version / "orva"), 0755u);
    EXPECT_EQ(read_text(version / "orva-feed.txt"), feed_);
    EXPECT_EQ(read_text(version / "orva-release.pub"), key_);
    EXPECT_EQ(read_text(version / "orva-web-extension" / "orva-page-filter.so"), filter_);
    EXPECT_EQ(mode_of(version / "orva-feed.txt"), 0644u);
    // The launcher is a byte-for-byte copy of the setup, which is how one program can serve as
    // installer, launcher and uninstaller.
    EXPECT_EQ(read_text(paths_.launcher), read_text(setup_));
    EXPECT_EQ(mode_of(paths_.launcher), 0755u);
    EXPECT_EQ(read_text(paths_.install_folder / "current.txt"), "0.2.1");
    // There was no earlier version to go back to, so no previous.txt is made.
    EXPECT_FALSE(fs::exists(paths_.install_folder / "previous.txt"));
    EXPECT_TRUE(fs::exists(paths_.desktop_entry));
    EXPECT_TRUE(fs::exists(paths_.uninstall_record));
    // Nothing half-written is left, and a quiet run tells nothing and starts nothing.
    for (const auto& [name, bytes] : snapshot(paths_.install_folder))
        EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    EXPECT_TRUE(prompt_.told.empty());
    reap_children();
    EXPECT_TRUE(started_lines().empty());
}

TEST_F(InstallMode, UninstallRecordHoldsTheTenValues) {
    ASSERT_EQ(run({"--quiet"}), ExitCode::Done);
    // The estimated size covers the four payload files and the launcher copy. It is given in units
    // of 1024 bytes rounded up, so 1025 bytes would count as 2.
    std::uint64_t size = program_bytes_.size() + feed_.size() + key_.size() + filter_.size() + read_text(setup_).size();
    std::string launcher = paths_.launcher.string();
    // The whole text is compared, so the order of the lines and the quotes around the launcher
    // path matter as well as the values.
    EXPECT_EQ(read_text(paths_.uninstall_record),
              "DisplayName=Orva\nDisplayVersion=0.2.1\nPublisher=Holvestrand, LLC\nInstallLocation=" +
                  paths_.install_folder.string() + "\nDisplayIcon=" + launcher + "\nUninstallString=\"" + launcher +
                  "\" --uninstall\nQuietUninstallString=\"" + launcher +
                  "\" --uninstall --quiet\nNoModify=1\nNoRepair=1\nEstimatedSize=" +
                  std::to_string((size + 1023) / 1024) + "\n");
}

TEST_F(InstallMode, OverAnEarlierInstall) {
    struct Case {
        std::string current;
        ExitCode code;
        std::string previous_after;  // "" for none
    };
    // Each case starts with 0.0.7 in previous.txt, and only a valid, older current version
    // replaces it. Parts compare as numbers, so 0.10.0 is newer than 0.2.1 because 10 is greater
    // than 2.
    const Case cases[] = {
        {"0.1.9", ExitCode::Done, "0.1.9"},      // an upgrade keeps the old version to go back to
        {"0.2.1\r\n", ExitCode::Done, "0.0.7"},  // a reinstall leaves previous.txt alone
        {"0.2", ExitCode::Done, "0.2"},          // shorter is older
        {"0.2.1.0", ExitCode::NewerInstalled, "0.0.7"},
        {"0.10.0", ExitCode::NewerInstalled, "0.0.7"},
        {"letters", ExitCode::Done, "0.0.7"},  // no version: a fresh install
    };
    for (const auto& c : cases) {
        // Clears what the case before wrote, because a finished install changes current.txt and
        // may change previous.txt.
        fs::remove_all(paths_.install_folder);
        write_text(paths_.install_folder / "current.txt", c.current);
        write_text(paths_.install_folder / "previous.txt", "0.0.7");
        // A damaged program in the very folder the setup writes to: an install must replace it
        // even when the version is the same, and a refusal must leave it.
        write_text(paths_.install_folder / "versions" / "0.2.1" / "orva", "damaged");
        auto before = snapshot(paths_.install_folder);
        EXPECT_EQ(run({"--quiet"}), c.code) << c.current;
        EXPECT_EQ(read_text(paths_.install_folder / "previous.txt"), c.previous_after) << c.current;
        if (c.code == ExitCode::NewerInstalled) {
            // A refusal changes nothing in the install folder, not even the damaged program.
            EXPECT_EQ(snapshot(paths_.install_folder), before) << c.current;
        } else {
            EXPECT_EQ(read_text(paths_.install_folder / "current.txt"), "0.2.1") << c.current;
            EXPECT_EQ(read_text(paths_.install_folder / "versions" / "0.2.1" / "orva"), program_bytes_) << c.current;
        }
    }
    EXPECT_TRUE(prompt_.told.empty());
}

TEST_F(InstallMode, NewerInstallIsRefusedWithItsVersion) {
    // The newline at the end of the file must not reach the message, which shows the bare version.
    write_text(paths_.install_folder / "current.txt", "0.10.0\n");
    EXPECT_EQ(run({}), ExitCode::NewerInstalled);
    ASSERT_EQ(prompt_.told.size(), 1u);
    EXPECT_EQ(prompt_.told[0].kind, MessageKind::Information);
    EXPECT_EQ(prompt_.told[0].text,
              "Orva 0.10.0 is already installed, which is newer than this setup (0.2.1). To use an older version, "
              "open Orva's Diagnostics page and, under Updates, choose Go back.");
    EXPECT_FALSE(fs::exists(paths_.launcher));
}

TEST_F(InstallMode, AskedInstallStartsOrvaThroughTheLauncherAndSaysWhereToFindIt) {
    ASSERT_EQ(run({}), ExitCode::Done);
    reap_children();
    // The setup here is the stand-in, so the launcher it copied records how it was started.
    EXPECT_EQ(started_lines(), std::vector<std::string>{paths_.install_folder.string()});
    ASSERT_EQ(prompt_.told.size(), 1u);
    EXPECT_EQ(prompt_.told[0].text,
              "Orva 0.2.1 is installed for you on this computer. Find it in your applications menu.");
}

TEST_F(InstallMode, MissingMenuEntryAndRecordAreSaid) {
    // A file where the "applications" folder belongs makes the menu entry impossible to write. The
    // folder made next, at the record's own path, makes the final rename fail, as a file cannot
    // replace a folder.
    write_text(data_home_ / "applications", "a file where the folder goes");
    fs::create_directories(paths_.uninstall_record);
    // Both are extras: losing them changes the message, not the exit code.
    ASSERT_EQ(run({}), ExitCode::Done);
    ASSERT_EQ(prompt_.told.size(), 1u);
    EXPECT_EQ(
        prompt_.told[0].text,
        "Orva 0.2.1 is installed for you on this computer. The applications menu entry could not be made: open "
        "Orva in its folder. It could not be added to the list of apps; to remove it later, run Orva --uninstall.");
    EXPECT_EQ(read_text(paths_.install_folder / "current.txt"), "0.2.1");
    // The record's sibling could not be renamed over the folder in its place, and went.
    EXPECT_FALSE(fs::exists(data_home_ / "Programs" / "Orva.partial"));
}

TEST_F(InstallMode, SetupWithoutTheProgramInstallsNothing) {
    // The program is the payload's first row, and a payload without it counts as a test build.
    payload_.erase(payload_.begin());
    // The context holds a span, which keeps its old length after the erase, so it has to be set
    // again.
    context_.payload = payload_;
    EXPECT_EQ(run({}), ExitCode::NoRelease);
    ASSERT_EQ(prompt_.told.size(), 1u);
    EXPECT_EQ(prompt_.told[0].kind, MessageKind::Error);
    EXPECT_EQ(prompt_.told[0].text, "This setup carries no Orva release (it was built for tests).");
    EXPECT_FALSE(fs::exists(paths_.install_folder));
}

TEST_F(InstallMode, UnknownDataHomeStopsEveryMode) {
    context_.data_home.reset();
    for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--uninstall"}, {"--remove", "/x"}}) {
        // Cleared in each round so that the count of one applies to that mode alone.
        prompt_.told.clear();
        EXPECT_EQ(run(arguments), ExitCode::Failed);
        ASSERT_EQ(prompt_.told.size(), 1u);
        EXPECT_EQ(prompt_.told[0].text,
                  "Linux did not say where programs for this user go (XDG_DATA_HOME or HOME), so Orva was not "
                  "installed.");
    }
    EXPECT_EQ(run({"--quiet"}), ExitCode::Failed);
    // The one message is left from the loop's last round; the quiet run fails without adding
    // another.
    EXPECT_EQ(prompt_.told.size(), 1u);
}

TEST_F(InstallMode, WriteFailureIsReportedWithTheSystemsWords) {
    // With a file in the place of "versions", no version folder can be created under it.
    write_text(paths_.install_folder / "versions", "a file where the folder goes");
    EXPECT_EQ(run({}), ExitCode::Failed);
    ASSERT_EQ(prompt_.told.size(), 1u);
    EXPECT_EQ(prompt_.told[0].kind, MessageKind::Error);
    // Only the start is compared, as the words in the parentheses come from the system.
    EXPECT_TRUE(prompt_.told[0].text.starts_with("Orva could not be installed (")) << prompt_.told[0].text;
    // current.txt must not name a version whose files were not written, or the launcher would look
    // for a program that is not there.
    EXPECT_FALSE(fs::exists(paths_.install_folder / "current.txt"));
    reap_children();
    EXPECT_TRUE(started_lines().empty());
}

TEST(WriteAtomic, SiblingTakesThePartialExtension) {
    // An existing extension is replaced and a missing one added. Files in one folder that differ
    // only in extension therefore share a sibling and must not be written at the same time.
    const std::pair<const char*, const char*> names[] = {{"/i/current.txt", "/i/current.partial"},
                                                         {"/i/Orva", "/i/Orva.partial"},
                                                         {"/i/x/orva-page-filter.so", "/i/x/orva-page-filter.partial"}};
    for (const auto& [target, sibling] : names) EXPECT_EQ(partial_sibling(target), fs::path(sibling));
}

TEST(DottedVersion, PartsAndOrder) {
    // One to four parts of one to nine digits each, with no sign, space or empty part. White space
    // is refused here, so text read from a version file has to be trimmed first, as the launcher
    // does.
    const std::pair<const char*, bool> texts[] = {
        {"0.2.1", true}, {"7", true},   {"1.2.3.4", true},     {"123456789.0", true}, {"1.2.3.4.5", false},
        {"1..2", false}, {"", false},   {"1.", false},         {"+1.2", false},       {" 1.2", false},
        {"1.2 ", false}, {"-1", false}, {"1234567890", false}, {"1.a", false},
    };
    for (const auto& [text, valid] : texts) EXPECT_EQ(parse_dotted_version(text).has_value(), valid) << text;
    // Dereferences the parse results unchecked, so it may only be given valid versions.
    auto order = [](const char* a, const char* b) {
        return compare_dotted_versions(*parse_dotted_version(a), *parse_dotted_version(b));
    };
    EXPECT_TRUE(order("1.2", "1.2.0") < 0);
    EXPECT_TRUE(order("0.10.0", "0.2.1") > 0);
    EXPECT_TRUE(order("0.1.9", "0.2.1") < 0);
    // Leading zeros do not count, so differently written texts can be equal versions.
    EXPECT_TRUE(order("01.002", "1.2") == 0);
    // The first part that differs decides, however large the later ones are.
    EXPECT_TRUE(order("999999999", "1.999999999") > 0);
}

}  // namespace
}  // namespace orva::installer::test
