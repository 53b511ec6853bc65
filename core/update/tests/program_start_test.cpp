/*
 * Starts real programs through start_program and checks both what the child saw and what the
 * caller is told. In the first test /bin/sh writes its folder, arguments and environment to a
 * file, which is read only after waitpid has reaped the child. The second test expects a program
 * that cannot be run to come back as an errno in the result.
 */
#include "update/program_start.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orva::core {
namespace {

namespace fs = std::filesystem;

// -1 stands for a failed waitpid as well as an end by signal, so a comparison with 0 holds for a
// normal exit with code 0 only.
int wait_for(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartProgram, ArgumentsFolderAndEnvironmentArriveUnchanged) {
    test::TempDir dir;
    setenv("ORVA_START_TEST", "old", 1);
    const std::string out = (dir / "out.txt").string();
    // After -c and the script, sh takes the next word as $0. So "sh" fills that slot, the quoted
    // text is $1, the output file is $2, and $# is 2.
    const std::vector<std::string> arguments{
        "-c", "printf '%s|%s|%s|%s' \"$PWD\" \"$1\" \"$ORVA_START_TEST\" \"$#\" > \"$2\"", "sh", "one $two \"three\"",
        out};
    // The test process holds "old" at this point, so reading "new" shows that an extra entry wins
    // over an inherited one.
    const std::vector<std::string> extra{"ORVA_START_TEST=new"};
    auto pid = start_program("/bin/sh",
                             {.arguments = arguments, .working_folder = dir.path(), .extra_environment = extra});
    unsetenv("ORVA_START_TEST");
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(wait_for(*pid), 0);
    std::ifstream in(out);
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, dir.path().string() + "|one $two \"three\"|new|2");
}

TEST(StartProgram, ProgramThatCannotRunFailsHere) {
    test::TempDir dir;
    std::ofstream(dir / "not-a-program") << "text";
    // With the execute bit set, the kernel gets as far as the content and answers ENOEXEC; the
    // file without the bit below stops earlier with EACCES.
    fs::permissions(dir / "not-a-program", fs::perms(0755));
    std::ofstream(dir / "not-executable") << "text";
    const std::pair<fs::path, int> cases[] = {
        {dir / "missing", ENOENT}, {dir / "not-a-program", ENOEXEC}, {dir / "not-executable", EACCES}};
    for (const auto& [program, error] : cases) {
        auto started = start_program(program);
        ASSERT_FALSE(started.has_value()) << program;
        EXPECT_EQ(started.error().error_number(), error) << program;
    }
    auto elsewhere = start_program("/bin/true", {.working_folder = dir / "missing"});
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().error_number(), ENOENT);
}

}  // namespace
}  // namespace orva::core
