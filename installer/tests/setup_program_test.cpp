// The built setup programs run for real in a throwaway data home: the test setup, which carries
// the stand-in, through install, launch and removal; the real one, which carries the browser.
#include <gtest/gtest.h>

#include "support/installer_fixture.hpp"
#include "support/process.hpp"

namespace orva::installer::test {
namespace {

namespace fs = std::filesystem;

class SetupProgram : public ::testing::Test {
protected:
    /// Runs `program` with `arguments`, no display, and the data home and record of this test.
    int run(const fs::path& program, std::vector<std::string> arguments) {
        std::vector<std::string> argv{"env",
                                      "-u",
                                      "DISPLAY",
                                      "-u",
                                      "WAYLAND_DISPLAY",
                                      "-u",
                                      "ORVA_STAND_IN_WAIT",
                                      "XDG_DATA_HOME=" + data_home_.string(),
                                      "ORVA_STAND_IN_RECORD=" + record_.string(),
                                      program.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return orva::test::run_process(argv).exit_code;
    }

    orva::test::TempDir home_;
    fs::path data_home_ = home_.path() / "data";
    fs::path record_ = home_.path() / "started.txt";
    InstallPaths paths_ = install_paths(data_home_);
};

TEST_F(SetupProgram, InstallsLaunchesAndRemovesItself) {
    fs::path setup = built_program("orva_setup_test");
    ASSERT_EQ(run(setup, {"--quiet"}), 0);
    EXPECT_EQ(read_text(paths_.launcher), read_text(setup));
    auto checked = orva::test::run_process({"desktop-file-validate", paths_.desktop_entry.string()});
    EXPECT_EQ(checked.exit_code, 0);

    // The launcher's output stays open until the program it started has ended too.
    ASSERT_EQ(run(paths_.launcher, {"--quiet", "https://example.org/"}), 0);
    EXPECT_EQ(read_text(record_), (paths_.install_folder / "versions" / "0.2.1").string() + "\thttps://example.org/\n");

    // Asked without a display, the answer is no.
    EXPECT_EQ(run(paths_.launcher, {"--uninstall"}), 5);
    EXPECT_TRUE(fs::exists(paths_.launcher));

    // The uninstaller runs from the install folder and does not take itself for a running Orva.
    EXPECT_EQ(run(paths_.launcher, {"--uninstall", "--quiet"}), 0);
    EXPECT_FALSE(fs::exists(paths_.install_folder));
    EXPECT_FALSE(fs::exists(paths_.desktop_entry));
    EXPECT_FALSE(fs::exists(paths_.uninstall_record));
    EXPECT_EQ(run(setup, {"--uninstall"}), 0);  // not installed: said on standard error
}

TEST_F(SetupProgram, RealSetupCarriesTheBrowserAndItsRequestFilter) {
    ASSERT_EQ(run(built_program("orva_setup"), {"--quiet"}), 0);
    fs::path version = paths_.install_folder / "versions" / "0.2.1";
    EXPECT_TRUE(read_text(version / "orva")
                    .starts_with("\x7f"
                                 "ELF"));
    EXPECT_TRUE(read_text(version / "orva-web-extension" / "orva-page-filter.so")
                    .starts_with("\x7f"
                                 "ELF"));
    std::string feed = read_text(version / "orva-feed.txt");
    EXPECT_TRUE(feed.starts_with("https://") && feed.ends_with("/updates\r\n")) << feed;
    EXPECT_EQ(read_text(version / "orva-release.pub").size(), 46u);
    EXPECT_EQ(run(paths_.launcher, {"--uninstall", "--quiet"}), 0);
    EXPECT_FALSE(fs::exists(paths_.install_folder));
}

}  // namespace
}  // namespace orva::installer::test
