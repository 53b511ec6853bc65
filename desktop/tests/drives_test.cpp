/*
 * Finds removable drives from a made-up mount table and device tree, so no real hardware is
 * needed. Each mount line gives a device number; a link of that name under sys/dev/block leads to
 * the device's folder, and the removable flag of the disk decides. The first tests cover the
 * listing and the caching of it; the last one puts a lister into a running shell and checks what
 * is reported about a Portable on a drive.
 */
#include "platform/linux/drives.hpp"

#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "wallet/portable.hpp"
#include "support/shell_fixture.hpp"

namespace orva::desktop {
namespace {

namespace fs = std::filesystem;

/// A mount table and a device tree: sdb is a removable stick with a partition, sda a fixed disk,
/// sr0 an optical drive that the kernel does not mark removable here.
class Drives : public ::testing::Test {
protected:
    // The process id keeps parallel runs apart, and the first removal clears leftovers of an
    // earlier run with the same id.
    void SetUp() override {
        root = fs::temp_directory_path() / ("orva-drives-" + std::to_string(getpid()));
        fs::remove_all(root);
        disk("sda", "0");
        partition("sda", "sda1", "8:1");
        disk("sdb", "1");
        partition("sdb", "sdb1", "8:17");
        // A disk mounted directly, without a partition, must be found as well.
        whole("sdc", "1", "8:32");
        // Five lines for two drives: sda1 is on a fixed disk, proc has no device folder, and the
        // stick appears twice. The table writes a space in a path as \040.
        write_table(
            "36 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
            "37 36 8:17 / /media/owner/MY\\040STICK rw - vfat /dev/sdb1 rw\n"
            "38 36 8:32 / /media/owner/CARD rw - vfat /dev/sdc rw\n"
            "39 36 0:45 / /proc rw - proc proc rw\n"
            "40 36 8:17 / /media/owner/MY\\040STICK rw - vfat /dev/sdb1 rw\n");
        sources = {root / "mountinfo", root / "sys"};
    }
    void TearDown() override { fs::remove_all(root); }
    void disk(const std::string& name, const std::string& removable) {
        fs::create_directories(root / "sys/devices/pci/block" / name);
        std::ofstream(root / "sys/devices/pci/block" / name / "removable") << removable << "\n";
    }
    // The partition's folder has no removable flag of its own. The device link leads to it, so the
    // answer has to come from the disk's folder one level up.
    void partition(const std::string& disk_name, const std::string& name, const std::string& device) {
        auto node = root / "sys/devices/pci/block" / disk_name / name;
        fs::create_directories(node);
        std::ofstream(node / "partition") << "1\n";
        fs::create_directories(root / "sys/dev/block");
        fs::create_directory_symlink(node, root / "sys/dev/block" / device);
    }
    // Here the device link leads straight to the disk's folder, where the flag lies.
    void whole(const std::string& name, const std::string& removable, const std::string& device) {
        disk(name, removable);
        fs::create_directories(root / "sys/dev/block");
        fs::create_directory_symlink(root / "sys/devices/pci/block" / name, root / "sys/dev/block" / device);
    }
    // Opening the stream empties the file, so each call replaces the whole table.
    void write_table(const std::string& text) { std::ofstream(root / "mountinfo") << text; }

    fs::path root;
    DriveSources sources;
};

TEST_F(Drives, ListsRemovableMountPointsOnceAndInOrder) {
    // CARD comes first although the stick is mounted earlier in the table: the result is sorted by
    // path. The repeated stick is listed once and its \040 is a space again.
    EXPECT_EQ(removable_drives(sources), (std::vector<std::string>{"/media/owner/CARD", "/media/owner/MY STICK"}));
}

TEST_F(Drives, NoTableMeansNoDrives) { EXPECT_TRUE(removable_drives({root / "missing", root / "sys"}).empty()); }

TEST_F(Drives, TheListIsReadAgainOnlyAfterTheRefreshInterval) {
    DriveLister lister(sources, std::chrono::seconds(3));
    // Times are passed in, so the test needs no waiting. After the first read at t, t + 2 s still
    // gives the two old drives, and exactly t + 3 s is late enough to read the new table.
    auto t = DriveLister::Clock::now();
    EXPECT_EQ(lister.drives(t).size(), 2u);
    write_table("37 1 8:17 / /media/owner/OTHER rw - vfat /dev/sdb1 rw\n");
    EXPECT_EQ(lister.drives(t + std::chrono::seconds(2)).size(), 2u);  // still the cached list
    auto fresh = lister.drives(t + std::chrono::seconds(3));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0], (RemovableDrive{"/media/owner/OTHER", std::nullopt, false, false}));
}

class DrivesInState : public test::ShellTest {};

TEST_F(DrivesInState, EachDriveComesWithItsRootAndWhatOpensItsPortable) {
    start();
    fs::create_directories(root / "sys/devices/b/block/sdb");
    std::ofstream(root / "sys/devices/b/block/sdb/removable") << "1";
    fs::create_directories(root / "sys/dev/block");
    fs::create_directory_symlink(root / "sys/devices/b/block/sdb", root / "sys/dev/block/8:16");
    // One drive without a Portable, one with a Portable that opens with its passphrase.
    auto plain = root / "plain \"x\"";
    // The two folders stand for two mount points. The other one has a space and quotes in its
    // name, to check that such a path comes through unchanged.
    auto stick = root / "stick";
    fs::create_directories(plain);
    fs::create_directories(stick);
    // Made with a passphrase alone, which is why only opens_with_passphrase is expected to be true
    // below.
    ASSERT_TRUE(core::create_portable_drive(stick, "correct horse battery", std::nullopt));
    // Both lines carry device 8:16, so one removable flag serves both. They still count as two
    // drives because their mount points differ.
    std::ofstream(root / "mountinfo") << "37 1 8:16 / " << root.string() << "/plain\\040\"x\" rw - vfat /dev/sdb rw\n"
                                      << "38 1 8:16 / " << stick.string() << " rw - vfat /dev/sdb rw\n";
    // Replaces the shell's own lister, so the made-up table is read and not the machine's.
    state->drives = DriveLister({root / "mountinfo", root / "sys"});
    auto drives = state->drives.drives(state->now());
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0], (RemovableDrive{plain.string(), std::nullopt, false, false}));
    EXPECT_EQ(drives[1].root, stick.string());
    EXPECT_TRUE(drives[1].portable_id);
    EXPECT_TRUE(drives[1].opens_with_passphrase);
    EXPECT_FALSE(drives[1].opens_with_phone);
}

}  // namespace
}  // namespace orva::desktop
