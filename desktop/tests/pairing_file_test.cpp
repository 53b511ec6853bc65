/*
 * Drives the saving, loading and deleting of the pairing record and compares the decrypted bytes
 * with a layout assembled by hand. The fixture gives a test a fresh folder and a fake protector;
 * save() goes through the real writer, while plant() seals arbitrary plaintext so that the reader
 * meets records the writer would not make. Tests then change the file, its folder or the protector
 * between calls, so the order of steps inside a test matters. The tests at the end use the Linux
 * protector with a machine id file, and check the default path and the pinned phone key without
 * the fixture.
 */
#include "phone/pairing_file.hpp"

#include <fstream>
#include <functional>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_files.hpp"
#include "base/text.hpp"
#include "support/fake_secret_protector.hpp"

namespace orva::desktop {
namespace {

namespace fs = std::filesystem;

using test::read_file_bytes;
using test::write_file_bytes;

// Gives each key a repeated byte of its own, so two fields swapped by the encoder or decoder show
// up in a comparison.
core::PublicKey32 filled(std::uint8_t value) {
    core::PublicKey32 key;
    key.fill(value);
    return key;
}

// The two halves are not a matching key pair; these tests compare stored bytes and do no key
// agreement with them.
core::LinkIdentity identity() {
    core::LinkIdentity id;
    id.private_key = core::Key32(filled(0x11));
    id.public_key = filled(0x22);
    return id;
}

/// The plaintext layout built by hand, independent of the encoder.
core::Bytes record_bytes(std::string_view magic, std::optional<std::string_view> server,
                         std::optional<std::uint16_t> length = std::nullopt) {
    core::Bytes out = core::to_bytes(magic);
    // Computer private key, computer public key and phone key, in that order. With the five-byte
    // magic that makes 5 + 96 = 101 bytes, a whole version 1 record.
    for (std::uint8_t v : {0x11, 0x22, 0x33}) out.insert(out.end(), 32, v);
    // No server and an empty server differ: the first ends the record after the keys, the second
    // still adds two zero length bytes, 103 bytes in all.
    if (server) {
        std::uint16_t l = length.value_or(static_cast<std::uint16_t>(server->size()));
        out.push_back(static_cast<std::uint8_t>(l >> 8));
        out.push_back(static_cast<std::uint8_t>(l));
        out.insert(out.end(), server->begin(), server->end());
    }
    return out;
}

class PairingFile : public ::testing::Test {
protected:
    // The Orva folder is named here but not created, so a first save has to make it.
    void SetUp() override {
        root = test::fresh_test_folder("orva-pairing");
        path = root / "Orva" / "pairing.bin";
    }
    void TearDown() override { fs::remove_all(root); }

    // Passes on the result of the writer: nullopt for success, otherwise the text of the failure.
    // The phone key is 0x33 repeated, as in record_bytes().
    std::optional<std::string> save(std::string_view server = "https://relay.example.org") {
        auto phone = filled(0x33);
        return save_pairing_file(protector, path, identity(), phone, server);
    }
    /// Seals a hand-made plaintext as the file.
    void plant(core::ByteView plaintext) {
        // Nothing has made the folder when a test plants a file without saving first.
        fs::create_directories(path->parent_path());
        // Sealing under the loader's own label makes a later refusal come from the plaintext, not
        // from the seal.
        auto sealed = protector.protect(plaintext, core::as_bytes(kPairingLabel));
        // A failed ASSERT leaves this helper but not the test that called it, which would go on
        // with the old file or none.
        ASSERT_TRUE(sealed);
        write_file_bytes(*path, *sealed);
    }

    fs::path root;
    // Optional because the functions under test take it so; nullopt stands for a data folder that
    // is not known.
    std::optional<fs::path> path;
    // Shared by the saves and loads of one test, so a refusal switched on stays on until the test
    // clears it.
    FakeSecretProtector protector;
};

TEST_F(PairingFile, SavesTheVersionTwoLayoutSealedUnderItsLabel) {
    ASSERT_EQ(save(), std::nullopt);
    // The label takes part in the seal, so a changed label would make files already saved
    // unreadable.
    EXPECT_EQ(kPairingLabel.size(), 15u);

    auto sealed = read_file_bytes(*path);
    // Opened with the protector directly, so an encoder and a decoder that share a mistake cannot
    // hide it from the comparison.
    auto opened = protector.unprotect(sealed, core::as_bytes(kPairingLabel));
    ASSERT_TRUE(opened);
    EXPECT_EQ(core::to_plain(*opened), record_bytes("ORPR2", "https://relay.example.org"));
    // Same key and same bytes under another label must not open: one kind of file cannot pass for
    // another.
    EXPECT_FALSE(protector.unprotect(sealed, core::as_bytes("orva/host-cache/v1")));
    EXPECT_EQ(protector.calls.front().label, kPairingLabel);
    EXPECT_FALSE(fs::exists(root / "Orva" / "pairing.tmp"));

    auto loaded = load_pairing_file(protector, path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->computer_private, core::Key32(filled(0x11)));
    EXPECT_EQ(loaded->computer_public, filled(0x22));
    EXPECT_EQ(loaded->phone_key, filled(0x33));
    EXPECT_EQ(loaded->relay_server, "https://relay.example.org");
}

TEST_F(PairingFile, ReadsEveryLayoutItAcceptsAndNothingElse) {
    // 8 + 188 + 4 = 200 bytes, the longest server the reader takes. The failure test for saving
    // uses one letter more.
    std::string longest = "https://" + std::string(188, 'a') + ".org";
    ASSERT_EQ(longest.size(), 200u);
    struct Case {
        const char* name;
        core::Bytes plaintext;
        std::optional<std::string> server;  // none: refused
    };
    // Works on its own copy, and just the sign of the change counts: above zero appends one byte,
    // otherwise the last byte goes.
    auto with_tail = [](core::Bytes b, int change) {
        if (change > 0)
            b.push_back('x');
        else
            b.pop_back();
        return b;
    };
    std::vector<Case> cases = {
        {"version 2 with a server", record_bytes("ORPR2", "http://10.0.0.2:8080"), "http://10.0.0.2:8080"},
        {"version 2 without a server", record_bytes("ORPR2", ""), ""},
        {"version 2 with a 200-byte server", record_bytes("ORPR2", longest), longest},
        {"version 1", record_bytes("ORPR1", std::nullopt), ""},
        {"version 1, a byte short", with_tail(record_bytes("ORPR1", std::nullopt), -1), std::nullopt},
        {"version 1, a byte long", with_tail(record_bytes("ORPR1", std::nullopt), +1), std::nullopt},
        {"version 1 with a server", record_bytes("ORPR1", ""), std::nullopt},
        {"version 2, a byte long", with_tail(record_bytes("ORPR2", "https://relay.example.org"), +1), std::nullopt},
        {"version 2, a byte short", with_tail(record_bytes("ORPR2", "https://relay.example.org"), -1), std::nullopt},
        {"version 2, length says more", record_bytes("ORPR2", "https://a.org", 14), std::nullopt},
        {"version 2 cut in its header", with_tail(record_bytes("ORPR2", ""), -1), std::nullopt},
        {"server not an address", record_bytes("ORPR2", "relay.example.org"), std::nullopt},
        {"server with a path", record_bytes("ORPR2", "https://relay.example.org/x"), std::nullopt},
        {"server not UTF-8", record_bytes("ORPR2", "https://r\xff.org"), std::nullopt},
        {"unknown version", record_bytes("ORPR3", ""), std::nullopt},
        {"other magic", record_bytes("ORHC2", ""), std::nullopt},
        {"four bytes", core::to_bytes("ORPR"), std::nullopt},
        {"magic alone", core::to_bytes("ORPR2"), std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        plant(c.plaintext);
        auto loaded = load_pairing_file(protector, path);
        // Has to stop the test on a mismatch: the lines below read both optionals without asking
        // again.
        ASSERT_EQ(loaded.has_value(), c.server.has_value()) << c.name;
        if (!loaded) continue;
        EXPECT_EQ(loaded->relay_server, *c.server) << c.name;
        EXPECT_EQ(loaded->phone_key, filled(0x33)) << c.name;
        EXPECT_EQ(loaded->computer_public, filled(0x22)) << c.name;
    }
}

// The steps go from an intact file to a damaged one to none, because the later ones destroy what
// the earlier ones need.
TEST_F(PairingFile, LoadsNothingFromAFileItCannotOpen) {
    EXPECT_FALSE(load_pairing_file(protector, std::nullopt));
    EXPECT_FALSE(load_pairing_file(protector, path));  // no file
    ASSERT_EQ(save(), std::nullopt);

    // Sealed for another user or computer: another protection key.
    FakeSecretProtector elsewhere;
    // File and label stay the same, so the key alone explains the refusal.
    elsewhere.key = core::Key32(filled(0x99));
    EXPECT_FALSE(load_pairing_file(elsewhere, path));
    // The protection refuses.
    protector.refuse_unprotect = true;
    EXPECT_FALSE(load_pairing_file(protector, path));
    // Cleared so that the refusals below come from the file itself and not from this switch.
    protector.refuse_unprotect = false;
    // Damaged, and a plaintext record that was never sealed.
    auto sealed = read_file_bytes(*path);
    // XOR with 0x40 flips one bit, so the byte is sure to change whatever it was.
    sealed[sealed.size() / 2] ^= 0x40;
    write_file_bytes(*path, sealed);
    EXPECT_FALSE(load_pairing_file(protector, path));
    // These bytes would be a valid record if they came out of the seal; unsealed they must be
    // refused.
    write_file_bytes(*path, record_bytes("ORPR2", ""));
    EXPECT_FALSE(load_pairing_file(protector, path));
    // A folder in its place.
    fs::remove(*path);
    // The file had to go first, since a folder cannot be made under a name a file holds.
    fs::create_directories(*path);
    EXPECT_FALSE(load_pairing_file(protector, path));
}

// The second save does the rewriting, fed with what the load returned, so the keys have to come
// through both steps byte for byte.
TEST_F(PairingFile, AVersionOneFileIsRewrittenAsVersionTwo) {
    plant(record_bytes("ORPR1", std::nullopt));
    auto loaded = load_pairing_file(protector, path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->relay_server, "");
    core::LinkIdentity id;
    id.private_key = loaded->computer_private;
    id.public_key = loaded->computer_public;
    ASSERT_EQ(save_pairing_file(protector, path, id, loaded->phone_key, ""), std::nullopt);
    auto opened = protector.unprotect(read_file_bytes(*path), core::as_bytes(kPairingLabel));
    ASSERT_TRUE(opened);
    EXPECT_EQ(core::to_plain(*opened), record_bytes("ORPR2", ""));
}

TEST_F(PairingFile, TheDataFolderIsMadeForTheUserAloneAndAnOpenOneNarrowed) {
    auto mode = [&] {
        struct stat st {};
        // EXPECT and not ASSERT, because ASSERT cannot be used in a lambda that returns a value.
        EXPECT_EQ(::stat(path->parent_path().c_str(), &st), 0);
        // Keeps the nine permission bits and drops the file type that st_mode also carries.
        return st.st_mode & 0777;
    };
    ASSERT_EQ(save(), std::nullopt);
    EXPECT_EQ(mode(), 0700u);
    ::chmod(path->parent_path().c_str(), 0755);  // as an earlier run made it
    // Mode 0755 lets others read but not write, and is narrowed. A folder others can write in is
    // refused instead, as the failure cases below show.
    ASSERT_EQ(save(), std::nullopt);
    EXPECT_EQ(mode(), 0700u);
}

TEST_F(PairingFile, EachFailureOfASaveHasItsText) {
    // The cases capture this and too_long by reference and run later, so both must live until the
    // loop is done.
    auto phone = filled(0x33);
    std::string too_long = "https://" + std::string(189, 'a') + ".org";
    ASSERT_EQ(too_long.size(), 201u);
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> run;
        std::string text;
    };
    std::vector<Case> cases = {
        {"server of 201 bytes", [&] { return save(too_long); }, "unexpected key size"},
        {"short phone key",
         [&] { return save_pairing_file(protector, path, identity(), core::ByteView(phone).first(31), ""); },
         "unexpected key size"},
        {"protection refused",
         [&] {
             // Set back before returning, because later cases use the same protector and expect
             // other texts.
             protector.refuse_protect = true;
             auto r = save();
             protector.refuse_protect = false;
             return r;
         },
         "the system keyring could not protect the file"},
        {"no data folder", [&] { return save_pairing_file(protector, std::nullopt, identity(), phone, ""); },
         "no data folder is known"},
        {"folder blocked by a file",
         [&] {
             // The temporary stream closes at the end of the statement, so a plain file now stands
             // where a parent folder is needed.
             std::ofstream(root / "blocker") << "x";
             return save_pairing_file(protector, root / "blocker" / "Orva" / "pairing.bin", identity(), phone, "");
         },
         "could not create the Orva folder"},
        {"Orva folder others can write in",
         [&] {
             // The mode is set in a separate call because the umask would take bits away from a
             // folder as it is made.
             fs::create_directories(root / "open" / "Orva");
             ::chmod((root / "open" / "Orva").c_str(), 0777);
             return save_pairing_file(protector, root / "open" / "Orva" / "pairing.bin", identity(), phone, "");
         },
         "the Orva folder is not yours alone (others can write in the folder)"},
        {"Orva folder is a link",
         [&] {
             fs::create_directories(root / "linked");
             // The target is the real folder made by the first save, with mode 0700, so the link
             // itself is the reason for the refusal.
             fs::create_directory_symlink(root / "Orva", root / "linked" / "Orva");
             return save_pairing_file(protector, root / "linked" / "Orva" / "pairing.bin", identity(), phone, "");
         },
         "the Orva folder is not yours alone (not a real folder)"},
        {"sibling cannot be written",
         [&] {
             // A folder that is not empty can neither be opened for writing nor removed with a
             // plain unlink, so the sibling stays blocked.
             fs::create_directories(root / "Orva" / "pairing.tmp" / "inside");
             auto r = save();
             fs::remove_all(root / "Orva" / "pairing.tmp");
             return r;
         },
         "could not save the pairing"},
        {"file cannot be replaced",
         [&] {
             auto blocked = root / "other" / "pairing.bin";
             // The sibling can be written here, but a file cannot be renamed over a folder.
             fs::create_directories(blocked / "inside");
             return save_pairing_file(protector, blocked, identity(), phone, "");
         },
         "could not save the pairing"},
    };
    // Gives the loop a good file to compare with, and makes the folder that the link case points
    // to.
    ASSERT_EQ(save(), std::nullopt);
    auto before = read_file_bytes(*path);
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), std::optional<std::string>(c.text)) << c.name;
        // The saved pairing is unchanged by a failed save.
        EXPECT_EQ(read_file_bytes(*path), before) << c.name;
    }
}

// A stale sibling must neither block the save nor leak into the record; the load at the end shows
// the new file is whole.
TEST_F(PairingFile, ALeftOverSiblingIsReplacedByTheNextSave) {
    fs::create_directories(path->parent_path());
    std::ofstream(root / "Orva" / "pairing.tmp") << "half a file from a crash";
    ASSERT_EQ(save(), std::nullopt);
    EXPECT_FALSE(fs::exists(root / "Orva" / "pairing.tmp"));
    EXPECT_TRUE(load_pairing_file(protector, path));
}

TEST_F(PairingFile, DeletingOverwritesWithZerosFirst) {
    ASSERT_EQ(save(), std::nullopt);
    auto size = fs::file_size(*path);
    // A second name for the same bytes shows what the deletion left on the disk.
    fs::create_hard_link(*path, root / "witness");
    delete_pairing_file(path);
    EXPECT_FALSE(fs::exists(*path));
    // Both names share one file, so the witness stays readable after the delete. Zeros at the full
    // old size mean the bytes were overwritten in place, not cut off or written to a new file.
    EXPECT_EQ(read_file_bytes(root / "witness"), core::Bytes(size, 0));
    // A sibling a failed save left behind goes as well.
    fs::create_directories(*path);
    // The folder at the target stops the last step, the replacement, after the sibling has been
    // written.
    ASSERT_EQ(save(), "could not save the pairing");
    // With the main file missing, the delete below still has to find and remove the sibling.
    fs::remove(*path);
    ASSERT_TRUE(fs::exists(root / "Orva" / "pairing.tmp"));
    delete_pairing_file(path);
    EXPECT_FALSE(fs::exists(root / "Orva" / "pairing.tmp"));
    // Nothing there, or no folder: nothing happens.
    delete_pairing_file(path);
    delete_pairing_file(std::nullopt);
}

TEST_F(PairingFile, ARealProtectorTiesTheFileToItsUser) {
    std::ofstream(root / "machine-id") << "0123456789abcdef0123456789abcdef\n";
    auto settings_for = [&](const std::string& user) {
        LinuxProtectorSettings s;
        // Both users share one machine id, so the config folder is the setting that tells them
        // apart.
        s.config_folder = root / user / "Orva";
        // Keeps the result independent of whether a keyring runs where the test does.
        s.use_secret_service = false;
        s.machine_id_files = {root / "machine-id"};
        return s;
    };
    LinuxSecretProtector owner(settings_for("owner"));
    auto phone = filled(0x33);
    ASSERT_EQ(save_pairing_file(owner, path, identity(), phone, "https://relay.example.org"), std::nullopt);
    // A new object with the same settings stands for a later start: nothing the first held in
    // memory can help to open the file.
    LinuxSecretProtector owner_next_run(settings_for("owner"));
    auto loaded = load_pairing_file(owner_next_run, path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->relay_server, "https://relay.example.org");
    LinuxSecretProtector someone_else(settings_for("someone-else"));
    EXPECT_FALSE(load_pairing_file(someone_else, path));
}

TEST(PairingPath, LivesInTheDataFolder) {
    test::ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(pairing_file_path(), fs::path("/srv/data/Orva/pairing.bin"));
    test::ScopedEnv home("HOME", std::nullopt);
    ::unsetenv("XDG_DATA_HOME");
    // With neither variable set there is no folder to build on, and the result is empty instead of
    // a relative path.
    EXPECT_EQ(pairing_file_path(), std::nullopt);
}

TEST(PinnedPhone, AnotherKeyIsRefused) {
    // Without a pin there is nothing to compare with, so the key is accepted.
    EXPECT_TRUE(check_pinned_phone(std::nullopt, filled(1)));
    EXPECT_TRUE(check_pinned_phone(filled(1), filled(1)));
    auto other = filled(1);
    // Changes the last of the 32 bytes from 1 to 0, which a comparison that stops early would
    // miss.
    other[31] ^= 1;
    auto refused = check_pinned_phone(filled(1), other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "rejected: this is not the phone you paired with");
}

}  // namespace
}  // namespace orva::desktop
