// "--uninstall" and "--remove": what goes, what stays, what is asked and said, a running Orva,
// a leftover of an earlier removal, and the data with its secrets overwritten.
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/installer_fixture.hpp"

namespace orva::installer::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRemoveQuestion = "Remove Orva from this computer?";
constexpr const char* kRemoved = "Orva has been removed from this computer.";

// Each test starts with a full installation, the launcher as the running program, and two files in
// the data folder. GoogleTest builds a new fixture for each test, so nothing carries over between
// them.
class Uninstall : public InstallerTest {
protected:
    Uninstall() {
        install_quietly();
        act_as_launcher();
        write_text(paths_.data_folder / "pairing.bin", "link private key");
        write_text(paths_.data_folder / "crumbs" / "a.crumb", "egg");
    }
    // True as soon as one part is left, so its negation means that all three are gone. The data
    // folder is not counted, since it may rightly stay.
    bool installed_parts_exist() const {
        return fs::exists(paths_.install_folder) || fs::exists(paths_.desktop_entry) ||
               fs::exists(paths_.uninstall_record);
    }
    // Not the opposite of installed_parts_exist(): after a removal that stopped halfway, that one
    // is true and this one false.
    bool everything_in_place() const {
        return fs::exists(paths_.install_folder / "versions" / "0.2.1" / "orva") && fs::exists(paths_.launcher) &&
               fs::exists(paths_.desktop_entry) && fs::exists(paths_.uninstall_record);
    }
};

// The first answer decides about the program, the second about the data. With {true, false} the
// program goes, pairing.bin stays and kRemoved is told; with {false} the second question never
// comes. The quiet rows have no answers, so a question there fails the test through
// RecordingPrompt.
TEST_F(Uninstall, AnswersDecideWhatGoes) {
    struct Case {
        std::vector<std::string> arguments;
        std::deque<bool> answers;
        ExitCode code;
        bool removed;
        bool data_kept;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {{"--uninstall"}, {false}, ExitCode::Declined, false, true, {}},
        {{"--uninstall"}, {true, false}, ExitCode::Done, true, true, {kRemoved}},
        {{"--uninstall"}, {true, true}, ExitCode::Done, true, false, {kRemoved}},
        // Without --quiet, --delete-data changes nothing: the answer decides.
        {{"--uninstall", "--delete-data"}, {true, false}, ExitCode::Done, true, true, {kRemoved}},
        {{"--quiet", "--uninstall"}, {}, ExitCode::Done, true, true, {}},
        {{"--delete-data", "--uninstall", "--quiet"}, {}, ExitCode::Done, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        // The cases share one fixture. After the declined case the installation is still there;
        // after the others it has to be made again.
        if (!fs::exists(paths_.launcher)) install_quietly();
        // Written anew each time, because a case before may have deleted it.
        write_text(paths_.data_folder / "pairing.bin", "link private key");
        prompt_.told.clear();
        prompt_.asked.clear();
        prompt_.answers = c.answers;
        EXPECT_EQ(run(c.arguments), c.code);
        EXPECT_EQ(!installed_parts_exist(), c.removed);
        // The check above only shows that some part is left; a declined removal must leave every
        // one.
        if (!c.removed) {
            EXPECT_TRUE(everything_in_place());
        }
        EXPECT_EQ(fs::exists(paths_.data_folder / "pairing.bin"), c.data_kept);
        std::vector<std::string> told;
        for (const auto& message : prompt_.told) told.push_back(message.text);
        EXPECT_EQ(told, c.told);
        // A leftover answer means a question that was not asked. As a question without an answer
        // fails too, the number of questions has to match exactly.
        EXPECT_TRUE(prompt_.answers.empty());
        if (!c.answers.empty()) {
            EXPECT_EQ(prompt_.asked[0], std::make_pair(std::string(kRemoveQuestion), false));
        }
        if (c.answers.size() == 2) {
            ASSERT_EQ(prompt_.asked.size(), 2u);
            EXPECT_TRUE(prompt_.asked[1].first.starts_with("Also delete this computer's Orva data?\n\n"));
            EXPECT_TRUE(prompt_.asked[1].second);  // under the warning icon
        }
    }
}

// on_tell runs inside tell(), so it sees the disk at the moment of the message. The flag starts as
// false, so the test also fails if no message comes.
TEST_F(Uninstall, ReportsOnlyAfterTheFolderIsGone) {
    bool gone_when_told = false;
    prompt_.on_tell = [&](const std::string&) { gone_when_told = !fs::exists(paths_.install_folder); };
    prompt_.answers = {true, false};
    ASSERT_EQ(run({"--uninstall"}), ExitCode::Done);
    EXPECT_TRUE(gone_when_told);
}

TEST_F(Uninstall, NothingInstalledClearsAStaleRecord) {
    // Only the folder goes; the uninstall record stays behind as the stale one. No answers are
    // set, so the run must notice that nothing is installed without asking.
    fs::remove_all(paths_.install_folder);
    ASSERT_TRUE(fs::exists(paths_.uninstall_record));
    EXPECT_EQ(run({"--uninstall"}), ExitCode::Done);
    ASSERT_EQ(prompt_.told.size(), 1u);
    EXPECT_EQ(prompt_.told[0].text, "Orva is not installed for this user.");
    EXPECT_EQ(prompt_.told[0].kind, MessageKind::Information);
    EXPECT_FALSE(fs::exists(paths_.uninstall_record));
    EXPECT_TRUE(prompt_.asked.empty());
}

// Starts a real process from a copy in each of the two folders, as a file alone would not count as
// a running Orva. Version 0.2.1 stays installed beside it, which is what everything_in_place()
// looks for.
TEST_F(Uninstall, RunningOrvaKeepsEverythingInPlace) {
    for (const char* versions : {"versions", "versions.removing"}) {
        SCOPED_TRACE(versions);
        fs::path copy = paths_.install_folder / versions / "0.1.0" / "orva";
        write_text(copy, program_bytes_);
        fs::permissions(copy, fs::perms::owner_all);
        WaitingProgram running(copy);
        ASSERT_GT(running.pid(), 0);
        prompt_.told.clear();
        prompt_.answers = {true};
        EXPECT_EQ(run({"--uninstall"}), ExitCode::ProgramOpen);
        ASSERT_EQ(prompt_.told.size(), 1u);
        EXPECT_EQ(prompt_.told[0].text, "Orva is open. Close it, then remove it again.");
        EXPECT_TRUE(everything_in_place());
        EXPECT_TRUE(fs::exists(copy));
        EXPECT_TRUE(fs::exists(paths_.data_folder / "pairing.bin"));
        // The process has to end before the next round and before the last removal, which succeeds
        // only because nothing runs from the folder any more.
        running.stop();
        fs::remove_all(paths_.install_folder / versions / "0.1.0");
    }
    EXPECT_EQ(run({"--uninstall", "--quiet"}), ExitCode::Done);
    EXPECT_FALSE(installed_parts_exist());
}

// The counterpart of the test above: the same path under versions.removing, but with no process
// behind it, must not hold up the removal.
TEST_F(Uninstall, LeftoverOfAnEarlierRemovalIsNoRunningOrva) {
    write_text(paths_.install_folder / "versions.removing" / "0.1.0" / "orva", "left behind");
    EXPECT_EQ(run({"--uninstall", "--quiet"}), ExitCode::Done);
    EXPECT_FALSE(installed_parts_exist());
}

// The answers are those of the case that tells kRemoved when run as the launcher. Here the setup
// program outside the folder runs, and the same removal ends without a message.
TEST_F(Uninstall, FromOutsideTheInstallFolderSaysNothingAtTheEnd) {
    context_.executable = setup_;
    prompt_.answers = {true, false};
    EXPECT_EQ(run({"--uninstall"}), ExitCode::Done);
    EXPECT_FALSE(installed_parts_exist());
    EXPECT_TRUE(prompt_.told.empty());
}

TEST_F(Uninstall, LinkedFoldersInTheDataAreNotEntered) {
    // The browser never keeps its eggs behind a link; what a link leads to is someone else's.
    fs::remove_all(paths_.data_folder / "crumbs");
    write_text(home_.path() / "elsewhere" / "notes.txt", "not Orva's");
    // The real crumbs folder, made by the fixture, had to go first to free the name. The text read
    // at the end shows that the linked file was neither deleted nor overwritten.
    fs::create_directory_symlink(home_.path() / "elsewhere", paths_.data_folder / "crumbs");
    ASSERT_EQ(run({"--uninstall", "--quiet", "--delete-data"}), ExitCode::Done);
    EXPECT_FALSE(fs::exists(paths_.data_folder));
    EXPECT_EQ(read_text(home_.path() / "elsewhere" / "notes.txt"), "not Orva's");
}

TEST_F(Uninstall, DeletedDataIsOverwrittenWithZerosFirst) {
    // A second name for each file, outside the data folder, sees what the deletion left on the disk.
    const std::pair<std::string, std::string> files[] = {
        {"pairing.bin", "this computer's link private key"},    {"pairing.tmp", "a half-written copy of the same"},
        {"cache.bin", "the saved copy of Wallet items"},        {"crumbs/0011-1-aa.crumb", "an egg"},
        {"crumbs/0011-2-aa.crumb.tmp", "an egg being written"},
    };
    fs::create_directories(home_.path() / "seen");
    int n = 0;
    for (const auto& [name, content] : files) {
        write_text(paths_.data_folder / name, content);
        // Both names share one file on the disk, so removing the one in the data folder leaves its
        // bytes readable here. Zeros written to a new file that then took the old name would not
        // show up. The names are numbers from 0, and the loop below counts through the list in the
        // same order.
        fs::create_hard_link(paths_.data_folder / name, home_.path() / "seen" / std::to_string(n++));
    }
    // Has no second name in `seen`: the test asks only that it goes with the folder, not that it
    // is overwritten.
    write_text(paths_.data_folder / "filters" / "blocklist.txt", "tracker.example\n");
    ASSERT_EQ(run({"--uninstall", "--quiet", "--delete-data"}), ExitCode::Done);
    EXPECT_FALSE(fs::exists(paths_.data_folder));
    n = 0;
    for (const auto& [name, content] : files)
        EXPECT_EQ(read_text(home_.path() / "seen" / std::to_string(n++)), std::string(content.size(), '\0')) << name;
}

/// The real files, except that deleting one named folder fails a number of times.
class StubbornFolder final : public core::FileOps {
public:
    // `failures` is how many calls fail before the folder can be deleted; a negative number never
    // runs out.
    StubbornFolder(fs::path folder, int failures) : folder_(std::move(folder)), failures_(failures) {}
    core::Status remove_all(const fs::path& path) override {
        // Only this exact path fails, and nothing in it is touched then. With 3 failures the calls
        // find 3, 2 and 1 and fail, and the fourth finds 0 and deletes.
        if (path == folder_ && failures_ != 0) {
            if (failures_ > 0) --failures_;
            return core::fail(core::CoreError::io(EBUSY));
        }
        return real().remove_all(path);
    }
    // The other operations go straight to the real files, so single files inside the stubborn
    // folder can still be overwritten and deleted.
    core::Result<core::FileKind> kind(const fs::path& p) override { return real().kind(p); }
    core::Result<std::optional<core::Bytes>> read_file(const fs::path& p) override { return real().read_file(p); }
    core::Result<std::unique_ptr<core::FileReader>> open_read(const fs::path& p) override {
        return real().open_read(p);
    }
    core::Status write_file(const fs::path& p, core::ByteView b, core::Sync s) override {
        return real().write_file(p, b, s);
    }
    core::Status sync_file(const fs::path& p) override { return real().sync_file(p); }
    core::Status sync_folder(const fs::path& p) override { return real().sync_folder(p); }
    core::Status rename(const fs::path& a, const fs::path& b) override { return real().rename(a, b); }
    core::Status remove_file(const fs::path& p) override { return real().remove_file(p); }
    core::Status make_folders(const fs::path& p) override { return real().make_folders(p); }
    core::Result<std::vector<core::FolderEntry>> list(const fs::path& p) override { return real().list(p); }

private:
    static core::FileOps& real() { return core::posix_file_ops(); }
    fs::path folder_;
    int failures_;  // -1: always
};

TEST_F(Uninstall, FolderRemovalIsRetried) {
    StubbornFolder ops(paths_.install_folder, 3);
    context_.ops = &ops;
    EXPECT_EQ(run({"--uninstall", "--quiet"}), ExitCode::Done);
    EXPECT_FALSE(fs::exists(paths_.install_folder));
    // One pause for each failed try. The waits are recorded, not slept, and the list is not
    // cleared after the fixture's installation, which therefore must not have waited either.
    EXPECT_EQ(waits_, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(250)));
}

TEST_F(Uninstall, FolderThatStaysIsReported) {
    StubbornFolder ops(paths_.install_folder, -1);
    context_.ops = &ops;
    prompt_.answers = {true, false};
    EXPECT_EQ(run({"--uninstall"}), ExitCode::Failed);
    // The tries are limited: a folder that never goes ends the run after 19 pauses, which at 250
    // ms each would be 4.75 seconds.
    EXPECT_EQ(waits_.size(), 19u);
    ASSERT_EQ(prompt_.told.size(), 1u);
    EXPECT_EQ(prompt_.told[0].kind, MessageKind::Error);
    EXPECT_EQ(prompt_.told[0].text,
              "Orva was mostly removed, but its folder could not be deleted (Device or resource "
              "busy): " +
                  paths_.install_folder.string());
    // A folder that stays does not keep the other parts from being removed.
    EXPECT_FALSE(fs::exists(paths_.desktop_entry));
}

// Here the program's folder can be deleted and the data folder cannot, so the message names the
// data folder. The failure is told in place of kRemoved, not after it.
TEST_F(Uninstall, DataThatStaysIsReported) {
    StubbornFolder ops(paths_.data_folder, -1);
    context_.ops = &ops;
    prompt_.answers = {true, true};
    EXPECT_EQ(run({"--uninstall"}), ExitCode::Failed);
    EXPECT_FALSE(fs::exists(paths_.install_folder));
    // The secrets went even though the folder stayed.
    EXPECT_FALSE(fs::exists(paths_.data_folder / "pairing.bin"));
    EXPECT_FALSE(fs::exists(paths_.data_folder / "crumbs" / "a.crumb"));
    ASSERT_EQ(prompt_.told.size(), 1u);
    EXPECT_EQ(prompt_.told[0].text,
              "Orva was removed, but some of its data could not be deleted (Device or resource "
              "busy): " +
                  paths_.data_folder.string());
    prompt_.told.clear();
    // The stubborn ops are still in use and the data folder is still there, yet that does not make
    // this run fail.
    EXPECT_EQ(run({"--uninstall", "--quiet", "--delete-data"}), ExitCode::Done);  // nothing installed any more
    EXPECT_TRUE(prompt_.told.empty());
}

using RemovalStep = Uninstall;

// RemovalStep is another name for Uninstall, so these tests have the same installation under a
// suite name of their own. No path, a foreign folder and a folder inside the install folder are
// all refused, and without a message even though --quiet is not given.
TEST_F(RemovalStep, DeletesOnlyTheInstallFolder) {
    fs::path other = home_.path() / "Programs" / "Orva";
    write_text(other / "keep", "x");
    EXPECT_EQ(run({"--remove"}), ExitCode::Failed);
    EXPECT_EQ(run({"--remove", other.string()}), ExitCode::Failed);
    EXPECT_EQ(run({"--remove", paths_.install_folder.string() + "/versions"}), ExitCode::Failed);
    // Names that differ only in letter case are other folders here.
    fs::path lower = data_home_ / "programs" / "orva";
    write_text(lower / "keep", "x");
    EXPECT_EQ(run({"--remove", lower.string()}), ExitCode::Failed);
    EXPECT_TRUE(fs::exists(lower / "keep"));
    EXPECT_TRUE(fs::exists(other / "keep"));
    EXPECT_TRUE(fs::exists(paths_.launcher));
    EXPECT_TRUE(prompt_.told.empty());
}

TEST_F(RemovalStep, DeletesTheFolderItComputedNotTheTextItWasGiven) {
    fs::path link = home_.path() / "link";
    fs::create_directory_symlink(paths_.install_folder, link);
    EXPECT_EQ(run({"--remove", link.string() + "/"}), ExitCode::Done);
    EXPECT_FALSE(fs::exists(paths_.install_folder));
    // The link now leads nowhere, so fs::exists would say false; is_symlink looks at the link
    // itself.
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(RemovalStep, WaitsForTheUninstallerToEnd) {
    // Far longer than the test may take: the wait ends when the process ends.
    context_.uninstaller_wait = std::chrono::minutes(10);
    pid_t ended = fork();
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // process.
    if (ended == 0) _exit(0);
    EXPECT_EQ(run({"--remove", paths_.install_folder.string(), "+" + std::to_string(ended)}), ExitCode::Done);
    EXPECT_FALSE(fs::exists(paths_.install_folder));

    // One that does not end is waited for up to the limit.
    install_quietly();
    // This copy lies outside the install folder, so it matters only as the process to wait for,
    // not as a running Orva in the folder.
    fs::path copy = home_.path() / "uninstaller";
    write_text(copy, program_bytes_);
    fs::permissions(copy, fs::perms::owner_all);
    WaitingProgram running(copy);
    context_.uninstaller_wait = std::chrono::milliseconds(20);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"--remove", paths_.install_folder.string(), std::to_string(running.pid())}), ExitCode::Done);
    // Only a lower limit is checked, so a slow machine cannot fail the test. The removal goes
    // ahead although the process is still running.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(paths_.install_folder));
}

// If one of these were waited for, the test could stand still for up to ten minutes. "12a" has a
// letter after its digits, "99999999999" is more than a 32-bit process id can hold, and 0 and
// negative numbers mean process groups to calls such as kill, not one process.
TEST_F(RemovalStep, ProcessIdThatIsNoNumberIsNotWaitedFor) {
    context_.uninstaller_wait = std::chrono::minutes(10);
    for (const char* id : {"12a", "-5", "", "99999999999", "0"}) {
        // Each round deletes the folder, so the next one needs it installed again.
        install_quietly();
        EXPECT_EQ(run({"--remove", paths_.install_folder.string(), id}), ExitCode::Done) << id;
        EXPECT_FALSE(fs::exists(paths_.install_folder)) << id;
    }
}

}  // namespace
}  // namespace orva::installer::test
