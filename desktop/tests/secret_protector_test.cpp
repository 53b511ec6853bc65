/*
 * Exercises sealing and opening of secrets on Linux with both sources of the key, a private key
 * file and the desktop's Secret Service. The key file tests work in a fresh folder with a machine
 * id of their own. The Secret Service tests come in pairs: a parent test starts this same program
 * inside a temporary session bus with one child test selected, and the child leaves a file that
 * the parent looks for beside the exit status. Between the two groups, dpapi_protect runs against
 * a fake that records its calls.
 */
#include "platform/linux/secret_protector.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "support/fake_secret_protector.hpp"

// POSIX leaves the declaration of environ to the program; run_program reads it to build the
// environment of what it starts.
extern char** environ;

namespace orva::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

core::ByteView bytes_of(std::string_view text) { return core::as_bytes(text); }

std::string text_of(const core::SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Makes missing parent folders and truncates an existing file. The stream is a temporary, so the
// file is flushed and closed before the function returns and callers can change its mode or read
// it at once.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

/// A protector on the key file alone, bound to a machine id file of the test's own.
class KeyFileProtector : public ::testing::Test {
protected:
    void SetUp() override {
        root = test::fresh_test_folder("orva-protector");
        write_text(root / "machine-id", "0123456789abcdef0123456789abcdef\n");
    }
    void TearDown() override { fs::remove_all(root); }

    // Gives each user name its own config folder but the same machine id file, so two names stand
    // for two users on one computer. The Secret Service is off, which leaves the key file as the
    // only source of a key. The config folder is not created here.
    LinuxProtectorSettings settings(const std::string& user = "alice") const {
        LinuxProtectorSettings s;
        s.config_folder = root / user / "config" / "Orva";
        s.use_secret_service = false;
        s.machine_id_files = {root / "machine-id"};
        return s;
    }

    fs::path root;
};

TEST_F(KeyFileProtector, TheKeyFilesFolderIsTheUsersAloneOrNoKeyIsMade) {
    auto s = settings();
    fs::create_directories(s.config_folder);
    ::chmod(s.config_folder.c_str(), 0777);
    // Anyone may write to a folder with mode 0777, so a key file there could be swapped by others:
    // protect fails and leaves no file. The mode is set with chmod because the umask would filter
    // the one given at creation.
    LinuxSecretProtector open_folder(s);
    EXPECT_FALSE(open_folder.protect(bytes_of("secret"), bytes_of("orva/pairing/v1")));
    EXPECT_FALSE(fs::exists(s.config_folder / kProtectionKeyFileName));
    // A folder an earlier run left readable by others is narrowed to the user.
    ::chmod(s.config_folder.c_str(), 0755);
    // A second protector keeps this check independent of anything the first one may remember from
    // its failure.
    LinuxSecretProtector narrowed(s);
    EXPECT_TRUE(narrowed.protect(bytes_of("secret"), bytes_of("orva/pairing/v1")));
    struct stat st {};
    ASSERT_EQ(::lstat(s.config_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(KeyFileProtector, SealsAndOpensWithAPrivateKeyFile) {
    LinuxSecretProtector protector(settings());
    // No backend is chosen at construction; it stays None until the first call that needs a key.
    EXPECT_EQ(protector.backend(), ProtectionBackend::None);
    auto sealed = protector.protect(bytes_of("the phone's key"), bytes_of("orva/pairing/v1"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(protector.backend(), ProtectionBackend::KeyFile);
    EXPECT_EQ(std::string(core::as_text(*sealed)).find("the phone's key"), std::string::npos);

    auto key_file = *protector.key_file_path();
    struct stat st {};
    // lstat does not follow links, so the check for a regular file is about the path itself and
    // not about the target of a link.
    ASSERT_EQ(::lstat(key_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::lstat(key_file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing but the key is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator()), 1);

    // The next run reads the same key from the file.
    LinuxSecretProtector next_run(settings());
    auto opened = next_run.unprotect(*sealed, bytes_of("orva/pairing/v1"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(*opened), "the phone's key");
    EXPECT_EQ(next_run.backend(), ProtectionBackend::KeyFile);
}

TEST_F(KeyFileProtector, FindsTheConfigFolderFromTheEnvironment) {
    test::ScopedEnv config("XDG_CONFIG_HOME", (root / "xdg").string());
    LinuxProtectorSettings s;
    s.use_secret_service = false;
    LinuxSecretProtector protector(s);
    EXPECT_EQ(*protector.key_file_path(), root / "xdg" / "Orva" / "protection.key");
    ::setenv("XDG_CONFIG_HOME", "relative/folder", 1);
    LinuxSecretProtector relative(s);
    auto path = relative.key_file_path();
    ASSERT_TRUE(path);
    // The XDG rules have a relative path ignored, so the lookup falls back to .config. Only the
    // end of the path is compared, because the home folder is that of whoever runs the test.
    EXPECT_NE(path->string().find(".config/Orva/protection.key"), std::string::npos) << *path;
}

TEST_F(KeyFileProtector, OpensOnlyForTheSameLabelUserAndComputer) {
    LinuxSecretProtector protector(settings());
    const auto label = bytes_of("orva/pairing/v1");
    auto sealed = protector.protect(bytes_of("secret"), label);
    ASSERT_TRUE(sealed);

    // Another computer: the same home folder (key file included) with another machine id.
    write_text(root / "other-machine-id", "ffffffffffffffffffffffffffffffff\n");
    auto other_machine = settings();
    other_machine.machine_id_files = {root / "other-machine-id"};
    // Another user: the same machine, another config folder, so another key.
    auto other_user = settings("bob");
    // Sealing once gives bob a key file of his own, so his case below fails on a different key and
    // not on a missing one.
    ASSERT_TRUE(LinuxSecretProtector(other_user).protect(bytes_of("x"), label));
    // The same key file claimed by another user id.
    auto other_uid = settings();
    // Only the setting changes. The process still runs as the real user, so the key file's owner
    // no longer matches the claimed id, and the test needs no second account.
    other_uid.uid = ::geteuid() + 1;

    struct Case {
        const char* name;
        LinuxProtectorSettings settings;
        std::function<void(core::Bytes&)> change;
        std::string label;
    };
    // The offset is clamped to the last byte, so flip(1000) changes the end of a shorter value
    // without the test knowing its length. XOR with 1 turns one bit over, so the byte is sure to
    // differ. The buffer must not be empty, or the size minus one would wrap around.
    auto flip = [](std::size_t at) { return [at](core::Bytes& b) { b[at < b.size() ? at : b.size() - 1] ^= 1; }; };
    // The first four cases leave the bytes alone and change the reader: its label, machine id, key
    // or user id. The others keep the right reader and damage the bytes, so each refusal has a
    // single cause.
    std::vector<Case> cases = {
        {"other label", settings(), [](core::Bytes&) {}, "orva/host-cache/v1"},
        {"other computer", other_machine, [](core::Bytes&) {}, "orva/pairing/v1"},
        {"other user's key", other_user, [](core::Bytes&) {}, "orva/pairing/v1"},
        {"other user id", other_uid, [](core::Bytes&) {}, "orva/pairing/v1"},
        {"version byte", settings(), flip(0), "orva/pairing/v1"},
        {"backend byte", settings(), [](core::Bytes& b) { b[1] = 1; }, "orva/pairing/v1"},
        {"unknown backend", settings(), [](core::Bytes& b) { b[1] = 9; }, "orva/pairing/v1"},
        {"nonce", settings(), flip(5), "orva/pairing/v1"},
        {"tag", settings(), flip(1000), "orva/pairing/v1"},
        {"truncated", settings(), [](core::Bytes& b) { b.resize(b.size() - 1); }, "orva/pairing/v1"},
        {"two bytes", settings(), [](core::Bytes& b) { b.resize(2); }, "orva/pairing/v1"},
        {"empty", settings(), [](core::Bytes& b) { b.clear(); }, "orva/pairing/v1"},
    };
    for (auto& c : cases) {
        // Each case changes a copy, because the check after the loop needs the original bytes.
        auto copy = *sealed;
        c.change(copy);
        LinuxSecretProtector reader(c.settings);
        EXPECT_FALSE(reader.unprotect(copy, bytes_of(c.label))) << c.name;
    }
    LinuxSecretProtector same(settings());
    // The control for the cases above: an unchanged reader still opens the original, so the
    // refusals came from the changes, and no failed attempt harmed the key file.
    EXPECT_TRUE(same.unprotect(*sealed, label));
}

TEST_F(KeyFileProtector, RefusesAKeyFileOthersCouldReadOrThatIsNotAPlainKey) {
    struct Case {
        const char* name;
        // Receives the path where the protector expects its key, once the folder around it exists,
        // and puts something unfit there.
        std::function<void(const fs::path&)> make;
    };
    std::vector<Case> cases = {
        {"readable by others",
         [](const fs::path& p) {
             // The size is right here, so the mode 0644 is the reason for the refusal.
             write_text(p, std::string(32, 'k'));
             ::chmod(p.c_str(), 0644);
         }},
        {"wrong size",
         [](const fs::path& p) {
             // The mode is right here, but the key is one byte short of 32.
             write_text(p, std::string(31, 'k'));
             ::chmod(p.c_str(), 0600);
         }},
        {"symlink",
         [&](const fs::path& p) {
             // The link's target would pass by itself, with 32 bytes and mode 0600, so the refusal
             // shows that the link is what counts.
             write_text(p.parent_path() / "elsewhere", std::string(32, 'k'));
             ::chmod((p.parent_path() / "elsewhere").c_str(), 0600);
             fs::create_symlink(p.parent_path() / "elsewhere", p);
         }},
        {"folder", [](const fs::path& p) { fs::create_directories(p); }},
    };
    int n = 0;
    for (auto& c : cases) {
        // The cases use the folders user0 to user3, so what one leaves behind cannot affect the
        // next.
        auto s = settings("user" + std::to_string(n++));
        auto path = s.config_folder / "protection.key";
        fs::create_directories(s.config_folder);
        c.make(path);
        LinuxSecretProtector protector(s);
        EXPECT_FALSE(protector.protect(bytes_of("x"), bytes_of("label"))) << c.name;
        // The file is left as it was: it is never replaced by a new key.
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.name;
    }
}

TEST_F(KeyFileProtector, NoConfigFolderMeansNoProtection) {
    // The config folder can come from either variable, so both are removed. The protector then
    // reports no path and refuses to seal instead of picking some other place for the key.
    test::ScopedEnv home("HOME", std::nullopt);
    test::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    LinuxProtectorSettings s;
    s.use_secret_service = false;
    LinuxSecretProtector protector(s);
    EXPECT_FALSE(protector.key_file_path());
    EXPECT_FALSE(protector.protect(bytes_of("x"), bytes_of("label")));
}

TEST_F(KeyFileProtector, WithoutASessionBusTheSecretServiceIsSkippedAtOnce) {
    // A session bus is found through this variable or through a socket in the runtime folder.
    // Removing the one and pointing the other at an empty folder leaves no bus to find.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    fs::create_directories(root / "run");
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "run").string());

    auto s = settings();
    s.use_secret_service = true;
    LinuxSecretProtector protector(s);
    auto start = std::chrono::steady_clock::now();
    auto sealed = protector.protect(bytes_of("x"), bytes_of("label"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(sealed);
    EXPECT_EQ(protector.backend(), ProtectionBackend::KeyFile);
    // The measured time includes making the key file, so the bound has to cover that work but
    // leaves no room for a long wait on a bus.
    EXPECT_LT(took, 200ms);
}

TEST(DpapiProtect, GoesBothWaysThroughTheProtector) {
    FakeSecretProtector fake;
    auto sealed = dpapi_protect(fake, bytes_of("plain"), ProtectDirection::Protect, bytes_of("label-one"));
    ASSERT_TRUE(sealed);
    auto opened = dpapi_protect(fake, core::to_plain(*sealed), ProtectDirection::Unprotect, bytes_of("label-one"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(*opened), "plain");
    EXPECT_FALSE(dpapi_protect(fake, core::to_plain(*sealed), ProtectDirection::Unprotect, bytes_of("label-two")));
    // The refused call is recorded too: calls 0 and 1 carry label-one, and call 2 is the failed
    // attempt with label-two.
    ASSERT_EQ(fake.calls.size(), 3u);
    EXPECT_EQ(fake.calls[0].direction, ProtectDirection::Protect);
    EXPECT_EQ(fake.calls[0].label, "label-one");
    EXPECT_EQ(fake.calls[2].label, "label-two");
    fake.refuse_protect = true;
    EXPECT_FALSE(dpapi_protect(fake, bytes_of("plain"), ProtectDirection::Protect, bytes_of("label-one")));
}

// --- The Secret Service for real: each case runs this program again inside a throwaway session
// bus with a throwaway home folder.

bool in_child() { return std::getenv("ORVA_SECRET_SERVICE_CHILD") != nullptr; }

/// Runs `argv` with extra environment entries and returns its exit status (-1 when it could
/// not be started or was killed).
int run_program(std::vector<std::string> argv, const std::vector<std::string>& extra_env, int stdin_fd = -1) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& extra : extra_env) {
            // The compared part includes the equals sign, so HOME= does not match a longer name
            // such as HOMEPAGE=. An entry that is set again gets dropped here, since with two
            // entries of one name it would be up to the reading program which one wins.
            replaced = replaced || entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
        }
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& e : extra_env) env_text.push_back(e);
    // Pointers are taken only once env_text is complete, because a growing vector can move its
    // strings and leave earlier pointers dangling. Both arrays must end in a null pointer for
    // posix_spawnp.
    std::vector<char*> env, args;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    // Standard output is discarded, and with it the report a child test prints there; the caller
    // learns the result from the exit status. Standard error stays shared with this process.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself. Depending on the C library, a missing program
    // shows up here or as exit status 127, so callers should test for 0 and not for one certain
    // failure value.
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Runs the named child test inside `dbus-run-session` with a fresh home folder.
void run_in_session_bus(const std::string& test) {
    auto root = test::fresh_test_folder("orva-protector-bus");
    // The run folder becomes XDG_RUNTIME_DIR, which by the XDG rules must be open to its owner
    // alone, hence the mode 0700 set on it next.
    for (auto* sub : {"config", "data", "run"}) fs::create_directories(root / sub);
    ::chmod((root / "run").c_str(), 0700);
    std::array<char, 4096> self{};
    // This link names the running test program wherever it was started from. readlink writes no
    // closing zero, so the string below is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    // timeout ends a hung child after 60 seconds with a non-zero status. Otherwise the exit status
    // of the child passes through dbus-run-session and timeout unchanged. dbus-run-session also
    // sets the bus address, and the variables given here move the home and XDG folders into the
    // fresh root.
    int status = run_program({"timeout", "60", "dbus-run-session", "--", std::string(self.data(), n),
                              "--gtest_filter=SecretServiceChild." + test},
                             {"ORVA_SECRET_SERVICE_CHILD=1", "HOME=" + root.string(),
                              "XDG_CONFIG_HOME=" + (root / "config").string(),
                              "XDG_DATA_HOME=" + (root / "data").string(),
                              "XDG_RUNTIME_DIR=" + (root / "run").string()});
    EXPECT_EQ(status, 0) << "the child test " << test << " failed";
    // Status 0 is not enough, because GoogleTest also exits with 0 when the selected test was
    // skipped.
    EXPECT_TRUE(fs::exists(root / "passed")) << "the child test " << test << " did not run to its end";
    fs::remove_all(root);
}

// The name must match a SecretServiceChild test, as the filter for the child is built from it.
TEST(SecretService, RealKeyring) { run_in_session_bus("RealKeyring"); }
TEST(SecretService, ServiceThatNeverAnswers) { run_in_session_bus("ServiceThatNeverAnswers"); }

/// Leaves a mark in the child's home folder that the parent looks for, so a child that ran
/// nothing does not pass.
void mark_child_passed() {
    // A failed EXPECT lets a test run on to this call, so the failures recorded so far have to be
    // checked before the mark is written.
    if (!::testing::Test::HasFailure()) write_text(fs::path(std::getenv("HOME")) / "passed", "yes");
}

/// Starts an unlocked keyring on the child's session bus.
void start_unlocked_keyring() {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The daemon reads the keyring's password from standard input up to its end. Nine bytes fit in
    // the pipe's buffer, so writing before there is a reader does not block, and closing the write
    // end before the start lets the daemon see the end of the input.
    ASSERT_EQ(::write(pipe_fds[1], "throwaway", 9), 9);
    ::close(pipe_fds[1]);
    int status = run_program({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"}, {},
                             pipe_fds[0]);
    ::close(pipe_fds[0]);
    // A failure leaves only this helper and the calling test goes on, but the recorded failure
    // still keeps the child from being marked as passed.
    ASSERT_EQ(status, 0);
}

TEST(SecretServiceChild, RealKeyring) {
    // In an ordinary run of the whole program this test would reach for the user's own keyring, so
    // it runs only where the parent has set the variable.
    if (!in_child()) GTEST_SKIP() << "runs inside its own session bus";
    start_unlocked_keyring();
    LinuxProtectorSettings s;
    LinuxSecretProtector protector(s);
    auto sealed = protector.protect(bytes_of("remembered"), bytes_of("orva/pairing/v1"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(protector.backend(), ProtectionBackend::SecretService);
    // The key lives in the keyring, not in a file.
    EXPECT_FALSE(fs::exists(*protector.key_file_path()));

    // The next run finds the same key in the keyring.
    LinuxSecretProtector next_run(s);
    auto opened = next_run.unprotect(*sealed, bytes_of("orva/pairing/v1"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(*opened), "remembered");
    EXPECT_EQ(next_run.backend(), ProtectionBackend::SecretService);
    EXPECT_FALSE(next_run.unprotect(*sealed, bytes_of("orva/host-cache/v1")));

    // A file sealed with the key file on an earlier run still opens while the keyring is there.
    auto file_only = s;
    // Only the source of the key changes. The config folder stays the same, so next_run looks for
    // the key file where file_run made it.
    file_only.use_secret_service = false;
    LinuxSecretProtector file_run(file_only);
    auto file_sealed = file_run.protect(bytes_of("older"), bytes_of("label"));
    ASSERT_TRUE(file_sealed);
    // next_run already uses the Secret Service, so unprotect has to go by how these bytes were
    // sealed and not by the backend in use.
    auto reopened = next_run.unprotect(*file_sealed, bytes_of("label"));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(text_of(*reopened), "older");
    mark_child_passed();
}

/// Owns the Secret Service's bus name on a private connection and swallows every call to it, as
/// a keyring waiting for an unlock prompt would.
TEST(SecretServiceChild, ServiceThatNeverAnswers) {
    if (!in_child()) GTEST_SKIP() << "runs inside its own session bus";
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(address) << (error ? error->message : "");
    // The connection must be private: the shared one from g_bus_get_sync could also carry the
    // protector's calls, and the filter would then act on both sides. A connection made by address
    // needs the two flags to log in as a client and to register with the bus.
    GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_TRUE(silent) << (error ? error->message : "");
    // The filter is in place before the name is requested, so no call to the service can slip
    // through in between.
    g_dbus_connection_add_filter(
        silent,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
            // Only incoming method calls are dropped. Replies must pass, or the RequestName call
            // below would time out. The filter owns the message it is given, so it releases it
            // before returning null, which tells GDBus to drop it.
            if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                g_object_unref(message);
                return nullptr;
            }
            return message;
        },
        nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(silent, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_TRUE(reply) << (error ? error->message : "");
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    ASSERT_EQ(result, 1u);  // primary owner

    LinuxProtectorSettings s;
    s.secret_service_timeout = 300ms;
    LinuxSecretProtector protector(s);
    auto start = std::chrono::steady_clock::now();
    auto sealed = protector.protect(bytes_of("x"), bytes_of("label"));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(sealed);
    EXPECT_EQ(protector.backend(), ProtectionBackend::KeyFile);
    // The bound leaves room for four waits of 300 ms and the making of the key file, yet is far
    // below GDBus's default of about 25 seconds, so it breaks if the timeout setting is not used.
    EXPECT_LT(took, 1500ms);
    // The service is not asked again in this run: the next call does not wait.
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(protector.protect(bytes_of("y"), bytes_of("label")));
    // 100 ms is less than one timeout of 300 ms, so a single further wait for the silent service
    // would break this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    // The connection is held until here because the bus frees the name as soon as its owner
    // disconnects.
    g_object_unref(silent);
    mark_child_passed();
}

}  // namespace
}  // namespace orva::desktop
