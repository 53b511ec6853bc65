#include "platform/linux/folders.hpp"

#include <csignal>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orva::desktop {
namespace {

namespace fs = std::filesystem;

class Folders : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("orva-folders-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "profiles");
        profiles = root / "profiles";
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root, profiles;
};

TEST_F(Folders, MissingProfilesFolderCountsZero) {
    EXPECT_EQ(clean_stale_profiles(root / "nowhere"), 0u);
    remove_profiles_folder(root / "nowhere", std::chrono::milliseconds(10));
}

TEST_F(Folders, NamesBelongToThisRunAndDifferByCounter) {
    auto a = create_profile_folder(profiles, "ui");
    auto b = create_profile_folder(profiles, "ui");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    auto name = a->path().filename().string();
    EXPECT_TRUE(name.starts_with("ui" + run_marker())) << name;
    struct stat st {};
    ASSERT_EQ(lstat(a->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // This run's folders are never stale.
    EXPECT_EQ(clean_stale_profiles(profiles), 0u);
    EXPECT_TRUE(fs::exists(a->path()));
}

TEST_F(Folders, LeftoversGoButFilesLockedFoldersAndLinkTargetsStay) {
    fs::create_directories(profiles / "page-1-2-3" / "deep" / "er");
    std::ofstream(profiles / "page-1-2-3" / "deep" / "file") << "x";
    fs::create_directories(profiles / "ui-4-5-6");
    std::ofstream(profiles / "a-file") << "stays";

    // A symlinked leftover is removed as a link; what it points to is untouched, also when a
    // link inside a leftover points outside.
    fs::create_directories(root / "precious");
    std::ofstream(root / "precious" / "keep") << "keep";
    fs::create_directory_symlink(root / "precious", profiles / "page-7-8-9");
    fs::create_directory_symlink(root / "precious", profiles / "page-1-2-3" / "link");

    // Another running Orva holds its folder locked.
    fs::create_directories(profiles / "page-99-1-1");
    int held = open((profiles / "page-99-1-1").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(clean_stale_profiles(profiles), 2u);
    EXPECT_FALSE(fs::exists(profiles / "page-1-2-3"));
    EXPECT_FALSE(fs::exists(profiles / "ui-4-5-6"));
    EXPECT_TRUE(fs::exists(profiles / "a-file"));
    EXPECT_TRUE(fs::is_symlink(profiles / "page-7-8-9"));
    EXPECT_TRUE(fs::exists(root / "precious" / "keep"));
    EXPECT_TRUE(fs::exists(profiles / "page-99-1-1"));

    close(held);
    EXPECT_EQ(clean_stale_profiles(profiles), 1u);
    EXPECT_FALSE(fs::exists(profiles / "page-99-1-1"));
}

TEST_F(Folders, ASecondRunNeverDeletesTheFirstRunsLiveFolders) {
    auto mine = create_profile_folder(profiles, "page");
    ASSERT_TRUE(mine);
    // Another process (with another id) cleans the same folder while this run is alive.
    pid_t child = fork();
    if (child == 0) _exit(static_cast<int>(clean_stale_profiles(profiles)));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(mine->path()));
}

// Another run that cleans at the same moment never takes a folder this run has just made: each
// one exists and is held by this run when it is handed over.
TEST_F(Folders, AFolderMadeWhileAnotherRunCleansIsKept) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t cleaner = fork();
    if (cleaner == 0) {
        close(ready[0]);
        (void)!write(ready[1], "x", 1);
        for (;;) clean_stale_profiles(profiles);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    int failed = 0, lost = 0;
    for (int i = 0; i < 3000; ++i) {
        auto made = create_profile_folder(profiles, "page");
        if (!made) {
            ++failed;
            continue;
        }
        struct stat st {};
        if (lstat(made->path().c_str(), &st) != 0) {
            ++lost;
            continue;
        }
        int probe = open(made->path().c_str(), O_RDONLY | O_DIRECTORY);
        if (probe < 0 || flock(probe, LOCK_EX | LOCK_NB) == 0) ++lost;  // not held by this run
        if (probe >= 0) close(probe);
        remove_dir_retry(made->path(), std::chrono::milliseconds(0));
    }
    kill(cleaner, SIGKILL);
    waitpid(cleaner, nullptr, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(lost, 0);
}

TEST_F(Folders, RemoveRetryAndRunRemoval) {
    auto ui = create_profile_folder(profiles, "ui");
    auto page = create_profile_folder(profiles, "page");
    ASSERT_TRUE(ui && page);
    std::ofstream(page->path() / "cookies") << "x";
    fs::create_directories(profiles / "ui-1-1-1");
    EXPECT_TRUE(remove_dir_retry(ui->path(), std::chrono::milliseconds(100)));
    EXPECT_TRUE(remove_dir_retry(ui->path(), std::chrono::milliseconds(100)));  // already gone
    remove_profiles_folder(profiles, std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(page->path()));
    EXPECT_TRUE(fs::exists(profiles / "ui-1-1-1"));
}

TEST_F(Folders, PrivateTempFolderRefusesALinkedOrOpenFolder) {
    auto saved_runtime = getenv("XDG_RUNTIME_DIR") ? std::string(getenv("XDG_RUNTIME_DIR")) : std::string();
    auto saved_tmp = getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string();
    fs::create_directories(root / "open");
    chmod((root / "open").c_str(), 0755);
    setenv("XDG_RUNTIME_DIR", (root / "open").c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);
    auto own = root / ("orva-" + std::to_string(geteuid()));
    fs::create_directory_symlink(root / "open", own);
    EXPECT_EQ(private_temp_folder(), std::nullopt);  // runtime folder open to others, own one a link
    fs::remove(own);
    auto made = private_temp_folder();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, own);
    chmod((root / "open").c_str(), 0700);
    EXPECT_EQ(private_temp_folder(), root / "open");
    auto folder = profiles_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, root / "open" / "orva-profiles");
    if (saved_runtime.empty()) unsetenv("XDG_RUNTIME_DIR"); else setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    if (saved_tmp.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", saved_tmp.c_str(), 1);
}

TEST_F(Folders, AppDataAndDownloads) {
    auto saved_home = std::string(getenv("HOME") ? getenv("HOME") : "");
    auto saved_data = getenv("XDG_DATA_HOME") ? std::string(getenv("XDG_DATA_HOME")) : std::string();
    auto saved_config = getenv("XDG_CONFIG_HOME") ? std::string(getenv("XDG_CONFIG_HOME")) : std::string();
    setenv("HOME", root.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    EXPECT_EQ(app_data_folder(), root / ".local" / "share" / "Orva");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    EXPECT_EQ(app_data_folder(), root / "data" / "Orva");
    EXPECT_EQ(downloads_folder(), root);
    fs::create_directories(root / "config");
    fs::create_directories(root / "Telechargements");
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
    EXPECT_EQ(downloads_folder(), root / "Telechargements");
    setenv("HOME", saved_home.c_str(), 1);
    if (saved_data.empty()) unsetenv("XDG_DATA_HOME"); else setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    if (saved_config.empty()) unsetenv("XDG_CONFIG_HOME"); else setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
}

}  // namespace
}  // namespace orva::desktop
