// The desktop entry and the uninstall record: quoting and escaping by the desktop-entry rules,
// checked by the freedesktop validator and read back by GLib's own desktop-entry reader.
#include <glib.h>

#include <gtest/gtest.h>

#include "desktop_entry.hpp"
#include "support/installer_fixture.hpp"
#include "support/process.hpp"

namespace orva::installer::test {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntry, ExecArgumentsAreQuotedAndEscaped) {
    // Inside the double quotes, a quote, backtick, dollar sign and backslash each take a
    // backslash, while a percent sign is doubled because it would start a field code. The last
    // case shows that other shell characters need only the quotes.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/a/Orva", "\"/home/a/Orva\""},
        {"/home/a b/Orva", "\"/home/a b/Orva\""},
        {"/x\"y", "\"/x\\\"y\""},
        {"/x`y$z\\w", "\"/x\\`y\\$z\\\\w\""},
        {"/100%/Orva", "\"/100%%/Orva\""},
        {"/it's;&|<>()*?#~", "\"/it's;&|<>()*?#~\""},
    };
    for (const auto& [argument, quoted] : cases) EXPECT_EQ(quote_exec_argument(argument), quoted) << argument;
    // A second, separate layer for the entry file's own syntax. A backslash in a path is doubled
    // by the quoting and each of those again here, making four.
    EXPECT_EQ(escape_entry_value("a\\b\nc\td\re"), "a\\\\b\\nc\\td\\re");
}

// A control character and a byte that is not UTF-8 yield no entry, while a newline is accepted
// because it can be written as an escape.
TEST(DesktopEntry, PathsThatCannotStandInAnEntryMakeNone) {
    EXPECT_FALSE(desktop_entry_text("/a\x01/Orva", "/a\x01"));
    EXPECT_FALSE(desktop_entry_text("/a\xff/Orva", "/a\xff"));
    EXPECT_TRUE(desktop_entry_text("/ä\n/Orva", "/ä\n"));
}

/// The launcher an entry's `Exec` key (or its action's) runs, read the way GLib reads it.
std::vector<std::string> exec_of(const fs::path& entry, const char* group) {
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> argv;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        // Undoes the value escaping, so the layers come off in the reverse order of writing:
        // escapes, then field codes, then shell quotes. A missing key gives null.
        gchar* exec = g_key_file_get_string(file, group, "Exec", nullptr);
        // An empty line makes the shell parser fail, so a missing key ends as an empty argv. The
        // loop below searches from `at + 1` to step over the percent sign it kept: "%%%%" becomes
        // "%%".
        std::string line = exec ? exec : "";
        g_free(exec);
        // The field-code step: "%%" stands for "%".
        for (std::size_t at = line.find("%%"); at != std::string::npos; at = line.find("%%", at + 1)) line.erase(at, 1);
        gchar** parts = nullptr;
        if (g_shell_parse_argv(line.c_str(), nullptr, &parts, nullptr)) {
            for (gchar** part = parts; *part; ++part) argv.emplace_back(*part);
            g_strfreev(parts);
        }
    }
    g_key_file_free(file);
    return argv;
}

class DesktopEntryFile : public InstallerTest {};

TEST_F(DesktopEntryFile, ValidatesAndRunsTheLauncherWhateverTheFolderIsCalled) {
    for (const char* name : {"data", "my data", "a\"b `c` $d \\e %f 'g' ä;&|", "new\nline"}) {
        SCOPED_TRACE(name);
        // The paths are worked out again for each name, since the install goes to the data home
        // set here.
        context_.data_home = home_.path() / name;
        InstallPaths paths = install_paths(*context_.data_home);
        ASSERT_EQ(run({"--quiet"}), ExitCode::Done);
        auto checked = orva::test::run_process({"desktop-file-validate", paths.desktop_entry.string()});
        EXPECT_EQ(checked.exit_code, 0);
        // Empty output also rules out warnings that the validator prints while still exiting with
        // 0.
        EXPECT_EQ(checked.out, "");
        // Exactly one argument: a space or newline in the folder name must not split the path.
        EXPECT_EQ(exec_of(paths.desktop_entry, "Desktop Entry"), std::vector<std::string>{paths.launcher.string()});
        EXPECT_EQ(exec_of(paths.desktop_entry, "Desktop Action remove"),
                  (std::vector<std::string>{paths.launcher.string(), "--uninstall"}));
        std::string text = read_text(paths.desktop_entry);
        for (const char* line : {"Type=Application\n", "Categories=Network;WebBrowser;\n", "Name=Remove Orva\n"})
            EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace orva::installer::test
