// Launcher mode: the copy in the install folder starts the current version, falls back to the
// previous one, and is recognised through links and under its name in capitals.
#include <gtest/gtest.h>

#include "support/installer_fixture.hpp"

namespace orva::installer::test {
namespace {

namespace fs = std::filesystem;

class Launcher : public InstallerTest {
public:
    /// A version folder whose program is the stand-in (or `bytes`), and the version files.
    void add_version(const std::string& version, std::optional<std::string> bytes = std::nullopt,
                     fs::perms perms = fs::perms::owner_all) {
        fs::path program = paths_.install_folder / "versions" / version / "orva";
        write_text(program, bytes.value_or(program_bytes_));
        fs::permissions(program, perms);
    }
    void set_versions(const std::string& current, const std::string& previous) {
        write_text(paths_.install_folder / "current.txt", current);
        write_text(paths_.install_folder / "previous.txt", previous);
    }
    fs::path version_folder(const std::string& version) const { return paths_.install_folder / "versions" / version; }
};

TEST_F(Launcher, StartsTheCurrentVersionInItsFolderWithTheArgumentsLessQuiet) {
    install_quietly();
    act_as_launcher();
    ASSERT_EQ(run({"--quiet", "https://example.org/", "--quiet", "second"}), ExitCode::Done);
    reap_children();
    EXPECT_EQ(started_lines(),
              std::vector<std::string>{version_folder("0.2.1").string() + "\thttps://example.org/\tsecond"});
    EXPECT_TRUE(prompt_.told.empty());
    EXPECT_EQ(read_text(paths_.install_folder / "current.txt"), "0.2.1");
}

TEST_F(Launcher, NameInCapitalsStillLaunches) {
    install_quietly();
    fs::copy_file(paths_.launcher, paths_.install_folder / "ORVA");
    context_.executable = paths_.install_folder / "ORVA";
    ASSERT_EQ(run({}), ExitCode::Done);
    reap_children();
    EXPECT_EQ(started_lines(), std::vector<std::string>{version_folder("0.2.1").string()});
}

TEST_F(Launcher, DataHomeReachedThroughALinkIsStillTheInstallFolder) {
    // The system names the running program by its real path; the environment may name the
    // data home through a link. Taken for a setup, the launcher would install and start itself
    // again and again.
    install_quietly();
    fs::create_directory_symlink(data_home_, home_.path() / "linked");
    context_.data_home = home_.path() / "linked";
    set_versions("0.2.1", "0.1.0");
    auto before = snapshot(paths_.install_folder);
    act_as_launcher();  // the real path
    ASSERT_EQ(run({}), ExitCode::Done);
    reap_children();
    EXPECT_EQ(started_lines(), std::vector<std::string>{version_folder("0.2.1").string()});
    EXPECT_EQ(snapshot(paths_.install_folder), before);
}

TEST_F(Launcher, FallsBackToThePreviousVersion) {
    struct Case {
        const char* what;
        std::string current;
        std::function<void(Launcher&)> damage;
    };
    const Case cases[] = {
        {"current folder has no program", "0.3.0",
         [](Launcher& t) { fs::create_directories(t.version_folder("0.3.0")); }},
        {"current program is a folder", "0.3.0",
         [](Launcher& t) { fs::create_directories(t.version_folder("0.3.0") / "orva"); }},
        {"current program cannot be executed", "0.3.0",
         [](Launcher& t) { t.add_version("0.3.0", std::nullopt, fs::perms::owner_read | fs::perms::owner_write); }},
        {"current program is no program", "0.3.0", [](Launcher& t) { t.add_version("0.3.0", "not a program"); }},
        {"current.txt is damaged", "0.3.0-beta", [](Launcher&) {}},
    };
    for (const auto& c : cases) {
        fs::remove_all(paths_.install_folder);
        fs::remove(record_);
        add_version("0.2.0");
        c.damage(*this);
        set_versions(c.current, "0.2.0\n");
        act_as_launcher();
        EXPECT_EQ(run({"page"}), ExitCode::Done) << c.what;
        reap_children();
        EXPECT_EQ(started_lines(), std::vector<std::string>{version_folder("0.2.0").string() + "\tpage"}) << c.what;
    }
    EXPECT_TRUE(prompt_.told.empty());
}

TEST_F(Launcher, NothingStartable) {
    add_version("0.3.0", std::nullopt, fs::perms::owner_read);
    add_version("0.2.0", "not a program");
    set_versions("0.3.0", "0.2.0");
    act_as_launcher();
    EXPECT_EQ(run({}), ExitCode::Failed);
    ASSERT_EQ(prompt_.told.size(), 1u);
    EXPECT_EQ(prompt_.told[0].kind, MessageKind::Error);
    EXPECT_EQ(prompt_.told[0].text, "Orva could not start (Exec format error).");

    prompt_.told.clear();
    fs::remove_all(paths_.install_folder / "versions");
    EXPECT_EQ(run({}), ExitCode::Failed);
    ASSERT_EQ(prompt_.told.size(), 1u);
    EXPECT_EQ(prompt_.told[0].text, "Orva's program is missing. Run Orva's setup again to repair it.");
    EXPECT_EQ(run({"--quiet"}), ExitCode::Failed);
    EXPECT_EQ(prompt_.told.size(), 1u);
}

TEST_F(Launcher, CopyOutsideTheInstallFolderInstalls) {
    // The same program under the launcher's name elsewhere is a setup.
    fs::path elsewhere = home_.path() / "Programs" / "Orva" / "Orva";
    write_text(elsewhere, program_bytes_);
    context_.executable = elsewhere;
    ASSERT_EQ(run({"--quiet"}), ExitCode::Done);
    EXPECT_EQ(read_text(paths_.install_folder / "current.txt"), "0.2.1");
}

}  // namespace
}  // namespace orva::installer::test
