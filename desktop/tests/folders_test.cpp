#include "platform/linux/folders.hpp"

#include <fstream>
#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_files.hpp"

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

// Other runs that clean at the same moment never take a folder this run has just made: each one
// exists and is held by this run when it is handed over. One cleaning pass takes at most one of
// a making's tries (a try after its listing is not in it), so a making that a few passes race
// always succeeds. Each making here races a round of such passes, and the next making waits for
// the round to end: a cleaner that never stopped could take every try, which no run does.
TEST_F(Folders, AFolderMadeWhileAnotherRunCleansIsKept) {
    constexpr int kPassesPerMaking = 5;
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t cleaner = fork();
    ASSERT_GE(cleaner, 0);
    if (cleaner == 0) {
        close(go[1]);
        close(done[0]);
        char round = 0;
        while (read(go[0], &round, 1) == 1) {
            for (int pass = 0; pass < kPassesPerMaking; ++pass) clean_stale_profiles(profiles);
            if (write(done[1], "x", 1) != 1) break;
        }
        _exit(0);
    }
    close(go[0]);
    close(done[1]);
    int failed = 0, lost = 0;
    bool paced = true;
    for (int i = 0; i < 3000 && paced; ++i) {
        paced = write(go[1], "x", 1) == 1;  // a round of passes starts
        auto made = create_profile_folder(profiles, "page");
        if (!made) {
            ++failed;
        } else {
            struct stat st {};
            int probe = lstat(made->path().c_str(), &st) == 0 ? open(made->path().c_str(), O_RDONLY | O_DIRECTORY) : -1;
            if (probe < 0 || flock(probe, LOCK_EX | LOCK_NB) == 0) ++lost;  // gone, or not held by this run
            if (probe >= 0) close(probe);
            remove_dir_retry(made->path(), std::chrono::milliseconds(0));
        }
        char ended = 0;
        paced = paced && read(done[0], &ended, 1) == 1;  // and has ended
    }
    close(go[1]);
    close(done[0]);
    waitpid(cleaner, nullptr, 0);
    EXPECT_TRUE(paced);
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

/// The mode bits of a folder, or -1 when it is not there.
int mode_of(const fs::path& folder) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}

TEST_F(Folders, APrivateFolderIsMadeOrNarrowedToTheUserAndRefusedWhenOthersCanReachIt) {
    fs::create_directories(root / "mine");
    fs::create_directories(root / "group-write");
    fs::create_directories(root / "open");
    std::ofstream(root / "file") << "x";
    fs::create_directory_symlink(root / "mine", root / "link");
    chmod((root / "mine").c_str(), 0755);
    chmod((root / "group-write").c_str(), 0770);
    chmod((root / "open").c_str(), 0777);
    struct Case {
        const char* name;
        std::optional<core::CoreError> error;  // none: the folder is private afterwards
    } cases[] = {
        {"missing/with/parents", std::nullopt},
        {"mine", std::nullopt},  // 0755: narrowed to 0700
        {"group-write", core::CoreError::rejected("others can write in the folder")},
        {"open", core::CoreError::rejected("others can write in the folder")},
        {"link", core::CoreError::rejected("not a real folder")},
        {"file", core::CoreError::rejected("not a real folder")},
        {"file/below", core::CoreError::io()},
    };
    for (const auto& c : cases) {
        auto made = make_private_folder(root / c.name);
        if (!c.error) {
            EXPECT_TRUE(made) << c.name;
            EXPECT_EQ(mode_of(root / c.name), 0700) << c.name;
        } else {
            ASSERT_FALSE(made) << c.name;
            EXPECT_EQ(made.error(), *c.error) << c.name;
        }
    }
    // A refused folder is left as it was.
    EXPECT_EQ(mode_of(root / "open"), 0777);
    EXPECT_EQ(mode_of(root / "group-write"), 0770);
    if (geteuid() == 0) {
        // Only root can give a folder away to see the refusal of another user's folder.
        fs::create_directories(root / "theirs");
        chmod((root / "theirs").c_str(), 0700);
        ASSERT_EQ(chown((root / "theirs").c_str(), 65534, 65534), 0);
        auto theirs = make_private_folder(root / "theirs");
        ASSERT_FALSE(theirs);
        EXPECT_EQ(theirs.error(), core::CoreError::rejected("the folder belongs to another user"));
    }
}

TEST_F(Folders, PrivateTempFolderRefusesALinkedOrOpenFolder) {
    test::ScopedEnv tmp("TMPDIR", root.string());
    test::ScopedEnv cache("XDG_CACHE_HOME", (root / "cache").string());
    fs::create_directories(root / "open");
    chmod((root / "open").c_str(), 0755);
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "open").string());
    auto own = root / ("orva-" + std::to_string(geteuid()));
    fs::create_directory_symlink(root / "open", own);
    // The runtime folder is open to others and the predictable one a link: the cache's own.
    EXPECT_EQ(private_temp_folder(), root / "cache" / "orva-runtime");
    EXPECT_EQ(mode_of(root / "cache" / "orva-runtime"), 0700);
    fs::remove(own);
    auto made = private_temp_folder();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, own);
    EXPECT_EQ(mode_of(own), 0700);
    chmod((root / "open").c_str(), 0700);
    EXPECT_EQ(private_temp_folder(), root / "open");
    auto folder = profiles_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, root / "open" / "orva-profiles");
}

TEST_F(Folders, WithoutARuntimeFolderAPredictableNameTakenFirstDoesNotStopTheStart) {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    test::ScopedEnv tmp("TMPDIR", root.string());
    test::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    test::ScopedEnv home("HOME", (root / "home").string());
    auto taken = root / ("orva-" + std::to_string(geteuid()));
    auto fallback = root / "home" / ".cache" / "orva-runtime";
    struct Case {
        const char* name;
        std::function<void()> take;
    } cases[] = {
        {"a folder others can write in",
         [&] {
             fs::create_directories(taken);
             chmod(taken.c_str(), 0777);
         }},
        {"a link to another folder",
         [&] {
             fs::create_directories(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", taken);
         }},
        {"a file", [&] { std::ofstream(taken) << "x"; }},
        {"another user's folder",
         [&] {
             fs::create_directories(taken);
             chmod(taken.c_str(), 0700);
             if (geteuid() == 0)
                 ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
             else
                 chmod(taken.c_str(), 0777);  // without root, a folder open to others stands in
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(taken);
        fs::remove_all(root / "home");
        c.take();
        EXPECT_EQ(private_temp_folder(), fallback) << c.name;
        EXPECT_EQ(mode_of(fallback), 0700) << c.name;
        auto profiles = profiles_folder();
        ASSERT_TRUE(profiles) << c.name;
        EXPECT_EQ(*profiles, fallback / "orva-profiles") << c.name;
    }
    // Nothing to fall back to: no folder at all.
    fs::remove_all(root / "home");
    {
        test::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(private_temp_folder(), std::nullopt);
        EXPECT_EQ(profiles_folder(), std::nullopt);
    }
    // The cache's folder is itself held against us: refused as well.
    fs::create_directories(fallback);
    chmod(fallback.c_str(), 0777);
    EXPECT_EQ(private_temp_folder(), std::nullopt);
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
    if (saved_data.empty())
        unsetenv("XDG_DATA_HOME");
    else
        setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
    if (saved_config.empty())
        unsetenv("XDG_CONFIG_HOME");
    else
        setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
}

}  // namespace
}  // namespace orva::desktop
