/*
 * Tests the file operations at two levels: the FileOps interface itself, and the helpers built on
 * it that replace a file or read a limited part of one. Behaviour that callers rely on is run
 * against both the real backend and the fake, so that what the fake shows about power cuts can be
 * carried over to real files. Durability is tested on the fake alone, which can drop unflushed
 * data and fail a chosen call. The real backend works in temporary folders that are removed
 * afterwards.
 */
#include "base/file_ops.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <span>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/fake_file_ops.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

using namespace orva::core;
using namespace orva::test;
namespace fs = std::filesystem;

namespace {

// Lists a folder that must exist. Directory order is not fixed, so the names are sorted before
// they are compared.
std::vector<std::string> sorted_names(FileOps& ops, const fs::path& folder) {
    std::vector<std::string> names;
    auto entries = ops.list(folder).value();
    for (const auto& entry : entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

/// The real file operations in a temporary folder and the fake, for behaviour both must share.
struct Backend {
    const char* what;
    // Borrowed: the fake and the temporary folder must outlive the backend that refers to them.
    FileOps& ops;
    fs::path root;
};
std::array<Backend, 2> both_backends(const TempDir& dir, FakeFileOps& fake) {
    return {Backend{"posix", posix_file_ops(), dir.path()}, Backend{"fake", fake, "/root"}};
}

}  // namespace

// The same behaviour from the real file operations and from the fake the crash tests rely on.
TEST(FileOps, PosixAndFakeAgree) {
    TempDir dir;
    FakeFileOps fake;
    // The steps below build on each other within one backend, so moving one changes what the later
    // checks find.
    for (auto& b : both_backends(dir, fake)) {
        SCOPED_TRACE(b.what);
        auto& ops = b.ops;
        auto a = b.root / "a";
        ASSERT_TRUE(ops.make_folders(a / "b" / "c"));
        EXPECT_TRUE(ops.make_folders(a / "b"));  // existing is fine
        EXPECT_EQ(ops.kind(a / "b").value(), FileKind::Folder);
        EXPECT_EQ(ops.kind(a / "none").value(), FileKind::Missing);
        // A missing file is a successful read of nothing, not an error; open_read below treats the
        // same path as a failure.
        EXPECT_EQ(ops.read_file(a / "none").value(), std::nullopt);

        ASSERT_TRUE(ops.write_file(a / "f", to_bytes("hello"), Sync::Yes));
        EXPECT_EQ(ops.kind(a / "f").value(), FileKind::File);
        EXPECT_EQ(ops.read_file(a / "f").value(), to_bytes("hello"));
        ASSERT_TRUE(ops.write_file(a / "f", to_bytes("hi"), Sync::No));  // truncates
        EXPECT_EQ(ops.read_file(a / "f").value(), to_bytes("hi"));
        // "f" is a file, so no folder can be made beneath it. The next check shows that write_file
        // does not create a missing parent folder either.
        EXPECT_FALSE(ops.make_folders(a / "f" / "x"));
        EXPECT_FALSE(ops.write_file(a / "missing" / "f", to_bytes("x"), Sync::No));

        auto reader = ops.open_read(a / "f").value();
        std::array<std::uint8_t, 1> one{};
        // The file holds "hi", so offset 1 is its last byte. Reading one byte at offset 2 cannot
        // fill the buffer and must be an error rather than a silent short read.
        EXPECT_TRUE(reader->read_at(1, one));
        EXPECT_EQ(one[0], 'i');
        EXPECT_EQ(reader->read_at(2, one).error(), CoreError::format());  // short read
        EXPECT_EQ(reader->length().value(), 2u);
        EXPECT_FALSE(ops.open_read(a / "none"));

        ASSERT_TRUE(ops.write_file(a / "g", to_bytes("g"), Sync::Yes));
        ASSERT_TRUE(ops.rename(a / "g", a / "f"));  // replaces
        EXPECT_EQ(ops.read_file(a / "f").value(), to_bytes("g"));
        // The rename above moved "g" away, so there is nothing left to rename.
        EXPECT_FALSE(ops.rename(a / "g", a / "h"));
        EXPECT_EQ(sorted_names(ops, a), (std::vector<std::string>{"b", "f"}));
        EXPECT_TRUE(ops.sync_folder(a));
        EXPECT_FALSE(ops.sync_folder(a / "none"));

        EXPECT_TRUE(ops.remove_file(a / "f"));
        EXPECT_FALSE(ops.remove_file(a / "f"));
        EXPECT_FALSE(ops.remove_file(a / "b"));  // a folder is not removed as a file
        // Here a folder goes with its contents, "c" included, and a second call on the same path
        // still succeeds, so cleanup can be repeated.
        EXPECT_TRUE(ops.remove_all(a / "b"));
        EXPECT_TRUE(ops.remove_all(a / "b"));  // missing is fine
        EXPECT_TRUE(sorted_names(ops, a).empty());
        EXPECT_FALSE(ops.list(a / "none"));
    }
}

// The bytes of a file and its name in the folder are flushed separately: Sync::Yes covers the
// bytes, sync_folder the names. A file survives the cut only when both have been done.
TEST(FileOps, PowerCutKeepsOnlyWhatWasFlushed) {
    FakeFileOps ops;
    ASSERT_TRUE(ops.make_folders("/d"));
    // Keeps the entry of "/d" itself; without it the cut could take the whole folder.
    ASSERT_TRUE(ops.sync_folder("/"));
    ASSERT_TRUE(ops.write_file("/d/old", to_bytes("old"), Sync::Yes));
    ASSERT_TRUE(ops.sync_folder("/d"));
    ASSERT_TRUE(ops.write_file("/d/unsynced", to_bytes("x"), Sync::No));
    ASSERT_TRUE(ops.write_file("/d/synced-file", to_bytes("y"), Sync::Yes));  // entry not flushed
    // Overwrites a durable file without a flush, so the cut must bring back the earlier bytes.
    ASSERT_TRUE(ops.write_file("/d/old", to_bytes("new"), Sync::No));
    ops.power_cut();
    EXPECT_EQ(ops.names("/d"), std::vector<std::string>{"old"});
    EXPECT_EQ(ops.peek("/d/old"), to_bytes("old"));

    ASSERT_TRUE(ops.write_file("/d/t", to_bytes("t"), Sync::Yes));
    ASSERT_TRUE(ops.rename("/d/t", "/d/old"));
    ops.power_cut();  // the rename was never flushed
    EXPECT_EQ(ops.peek("/d/old"), to_bytes("old"));
    // The cut also took the name "/d/t", which was never flushed, so the file is written anew.
    // This time the folder is flushed after the rename, and that makes the replacement last.
    ASSERT_TRUE(ops.write_file("/d/t", to_bytes("t"), Sync::Yes));
    ASSERT_TRUE(ops.rename("/d/t", "/d/old"));
    ASSERT_TRUE(ops.sync_folder("/d"));
    ops.power_cut();
    EXPECT_EQ(ops.peek("/d/old"), to_bytes("t"));
}

TEST(FileOps, FaultsFireOnTheChosenCall) {
    FakeFileOps ops;
    ASSERT_TRUE(ops.make_folders("/d"));
    // Calls are counted from here, starting at 1: the write of "a" is the first and "b" the
    // second, while the make_folders before it does not count.
    ops.fail_call(2, FaultMode::Error);
    EXPECT_TRUE(ops.write_file("/d/a", to_bytes("a"), Sync::No));
    EXPECT_EQ(ops.write_file("/d/b", to_bytes("b"), Sync::No).error(), CoreError::io());
    EXPECT_TRUE(ops.fired());
    EXPECT_TRUE(ops.write_file("/d/c", to_bytes("c"), Sync::No));  // an error passes
    ops.fail_call(1, FaultMode::Crash);
    EXPECT_FALSE(ops.write_file("/d/e", to_bytes("e"), Sync::No));
    EXPECT_FALSE(ops.kind("/d"));  // dead until restart
    ops.restart();
    // The failed writes of "b" and "e" left no file. "a" and "c" were never flushed but are still
    // there, since a crash, unlike a power cut, loses no completed writes.
    EXPECT_EQ(ops.names("/d"), (std::vector<std::string>{"a", "c"}));
}

TEST(FileOps, MakeFoldersSyncedSurvivesAPowerCut) {
    FakeFileOps ops;
    ASSERT_TRUE(make_folders_synced(ops, "/x/y/z"));
    ops.power_cut();
    EXPECT_EQ(ops.kind("/x/y/z").value(), FileKind::Folder);
    // For contrast, plain make_folders flushes nothing, so even the topmost folder is gone after
    // the cut.
    ASSERT_TRUE(ops.make_folders("/p/q"));
    ops.power_cut();
    EXPECT_EQ(ops.kind("/p").value(), FileKind::Missing);
}

// Gives each test a real folder named after the process id and removes it with its contents
// afterwards.
class WriteFileAtomic : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("orva-file-ops-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // A file that cannot be opened reads as empty text, so an expected non-empty text also proves
    // that the file exists.
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::filesystem::path dir;
};

TEST_F(WriteFileAtomic, SiblingNames) {
    // The sibling stays in the target's folder, because a rename can replace a file in one step
    // only within one file system.
    EXPECT_EQ(atomic_sibling("/a/b/wallet.ctr"), "/a/b/wallet.tmp");
    EXPECT_EQ(atomic_sibling("/a/b/index"), "/a/b/index.tmp");
    EXPECT_EQ(atomic_sibling("/a/b/x.tar.gz"), "/a/b/x.tar.tmp");
}

// The two rules for naming the sibling, side by side.
TEST(TempSibling, ExtensionReplacedOrSuffixAdded) {
    // Replacing the extension can give two targets one sibling: "index.orv" and "index" both map
    // to "index.tmp". Adding a suffix keeps the first apart as "index.orv.tmp". A leading dot does
    // not start an extension.
    struct Case {
        const char* path;
        const char* replaced;
        const char* added;
    };
    const Case cases[] = {
        {"/a/wallet.ctr", "/a/wallet.tmp", "/a/wallet.ctr.tmp"},
        {"/a/index.orv", "/a/index.tmp", "/a/index.orv.tmp"},
        {"/a/index", "/a/index.tmp", "/a/index.tmp"},
        {"/a/x.tar.gz", "/a/x.tar.tmp", "/a/x.tar.gz.tmp"},
        {"/a/.hidden", "/a/.hidden.tmp", "/a/.hidden.tmp"},
        {"cache.bin", "cache.tmp", "cache.bin.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(temp_sibling(c.path, TempName::ExtensionReplaced), c.replaced);
        EXPECT_EQ(temp_sibling(c.path, TempName::SuffixAdded), c.added);
    }
}

// Every step of the replacement can fail; the target then holds its old bytes whole, and after
// the last step the new ones.
TEST(ReplaceFileSynced, EachFailedStepLeavesTheOldBytes) {
    // Round k cuts the power at the k-th file operation of the replacement. The loop needs no
    // count of the steps: once k is past the last one, nothing fires, the replacement succeeds and
    // the loop ends.
    for (std::uint64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        FakeFileOps ops;
        // Each round starts from a new fake in which the old file already counts as flushed, as it
        // has to survive the cut.
        ops.poke("/f/index.orv", to_bytes("old"));
        ops.fail_call(k, FaultMode::PowerCut);
        auto replaced = replace_file_synced(ops, "/f/index.orv", to_bytes("new"), TempName::SuffixAdded);
        bool fired = ops.fired();
        ops.restart();
        if (!fired) {
            ASSERT_TRUE(replaced);
            // Success must mean durable, so a further cut right after it may not bring back the
            // old bytes or leave the temporary sibling.
            ops.power_cut();
            EXPECT_EQ(ops.peek("/f/index.orv"), to_bytes("new"));
            EXPECT_EQ(ops.names("/f"), std::vector<std::string>{"index.orv"});
            break;
        }
        EXPECT_EQ(replaced.error(), CoreError::io());
        EXPECT_EQ(ops.peek("/f/index.orv"), to_bytes("old"));
    }
}

TEST_F(WriteFileAtomic, ReplacesTheTarget) {
    auto target = dir / "wallet.ctr";
    ASSERT_TRUE(write_file_atomic(target, as_bytes("first")));
    // The first call creates the target and this one replaces it. The sibling is gone afterwards
    // because the rename turned it into the target.
    ASSERT_TRUE(write_file_atomic(target, as_bytes("second")));
    EXPECT_EQ(read(target), "second");
    EXPECT_FALSE(std::filesystem::exists(dir / "wallet.tmp"));
}

TEST_F(WriteFileAtomic, FailedRenameLeavesTheOldTargetWhole) {
    // A non-empty folder cannot be replaced by a file: the rename fails after the sibling is written.
    auto target = dir / "wallet.ctr";
    std::filesystem::create_directories(target / "inside");
    EXPECT_EQ(write_file_atomic(target, as_bytes("new")).error(), CoreError::io());
    EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
    // The complete sibling shows that the failure came at the rename and not while writing. It
    // stays in the folder after such a failure.
    EXPECT_EQ(read(dir / "wallet.tmp"), "new");
    EXPECT_EQ(write_file_atomic(dir / "missing" / "x.ctr", as_bytes("a")).error(), CoreError::io());
}

TEST_F(WriteFileAtomic, AFailureKeepsTheSystemsErrno) {
    auto missing = write_file_atomic(dir / "missing" / "x.ctr", as_bytes("a"));
    ASSERT_FALSE(missing);
    // The sibling belongs in the same missing folder, so creating it already fails, and the
    // system's reason must reach the caller.
    EXPECT_EQ(missing.error().error_number(), ENOENT);
    std::filesystem::create_directories(dir / "wallet.ctr" / "inside");
    auto over_folder = write_file_atomic(dir / "wallet.ctr", as_bytes("a"));
    ASSERT_FALSE(over_folder);
    // Either errno is accepted for a file renamed over a folder with contents.
    EXPECT_TRUE(over_folder.error().error_number() == EISDIR || over_folder.error().error_number() == ENOTEMPTY)
        << over_folder.error().debug();
    EXPECT_EQ(over_folder.error().display(), "I/O failure (network or storage)");
}

// The extra byte is how a caller tells a file that is too long from one that just fits: with limit
// 4 the five bytes come back, one more than allowed. With the largest limit, adding one would wrap
// to 0, and the whole file must still be read.
TEST(ReadFileLimited, ReadsUpToOneByteMoreThanTheLimit) {
    TempDir dir;
    FakeFileOps fake;
    for (auto& b : both_backends(dir, fake)) {
        SCOPED_TRACE(b.what);
        ASSERT_TRUE(b.ops.make_folders(b.root / "sub"));
        ASSERT_TRUE(b.ops.write_file(b.root / "f", to_bytes("12345"), Sync::No));
        struct Case {
            std::uint64_t limit;
            std::string expected;
        } cases[] = {{5, "12345"}, {9, "12345"}, {UINT64_MAX, "12345"}, {4, "12345"}, {2, "123"}, {0, "1"}};
        for (const auto& c : cases) {
            auto read = read_file_limited(b.ops, b.root / "f", c.limit);
            // There are two layers to check before the bytes can be used: the read may fail, and
            // it may succeed with no file.
            ASSERT_TRUE(read && *read) << c.limit;
            EXPECT_EQ(as_text(**read), c.expected) << c.limit;
        }
        EXPECT_EQ(read_file_limited(b.ops, b.root / "none", 10).value(), std::nullopt);
        // A folder is an error, unlike a missing name, which gives nothing.
        auto folder = read_file_limited(b.ops, b.root / "sub", 10);
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error(), CoreError::io());
    }
    // A link is followed; a dangling one reads as no file.
    fs::create_symlink(dir / "f", dir / "link");
    EXPECT_EQ(as_text(**read_file_limited(posix_file_ops(), dir / "link", 10)), "12345");
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_EQ(read_file_limited(posix_file_ops(), dir / "dangling", 10).value(), std::nullopt);
}

// Both backends give every name's head and length to the check, and report the failure of the
// lowest index: the real one checks a few runs of names on threads of their own.
TEST(FileOps, ReadHeadsGivesHeadsAndTheFirstFailure) {
    TempDir dir;
    FakeFileOps fake;
    for (auto& b : both_backends(dir, fake)) {
        SCOPED_TRACE(b.what);
        auto& ops = b.ops;
        auto folder = b.root / "heads";
        ASSERT_TRUE(ops.make_folders(folder));
        std::vector<std::string> names;
        for (int i = 0; i < 3000; ++i) {
            names.push_back("f" + std::to_string(i));
            // Lengths 0 to 6: some files are shorter than the 4-byte head asked for.
            ASSERT_TRUE(ops.write_file(folder / names.back(), to_bytes(std::string(i % 7, char('a' + i % 26))),
                                       Sync::No));
        }
        names.push_back("missing");
        // Counts the calls for each index. The checks may run on several threads, and each touches
        // only its own int, so no lock is needed as long as an index is given out once. A
        // vector<bool> would not do, as its neighbours share bytes.
        std::vector<int> seen(names.size(), 0);
        auto all_good = ops.read_heads(folder, std::span(names).first(3000), 4,
                                       [&](std::size_t i, const FileHead& f) -> Status {
                                           seen[i] += 1;
                                           if (!f.opened || !f.read) return fail(CoreError::io());
                                           // The head is cut at 4 bytes but the length is that of
                                           // the whole file: file 6 gives "gggg" and 6, file 2
                                           // gives "cc" and 2.
                                           std::string want(std::min<std::size_t>(i % 7, 4), char('a' + i % 26));
                                           if (as_text(f.head) != want || f.length != i % 7)
                                               return fail(CoreError::format());
                                           return Status{};
                                       });
        EXPECT_TRUE(all_good);
        EXPECT_EQ(std::count(seen.begin(), seen.begin() + 3000, 1), 3000);

        // Refusals at 2900 and 1200 (and the missing file at the end): the lowest one comes back.
        auto first = ops.read_heads(folder, names, 4, [&](std::size_t i, const FileHead& f) -> Status {
            if (!f.opened) return fail(CoreError::rejected("missing"));
            if (i == 2900) return fail(CoreError::rejected("refused 2900"));
            if (i == 1200) return fail(CoreError::rejected("refused 1200"));
            return {};
        });
        // The answer must not depend on which thread finishes first, so 1200 wins even if 2900 was
        // refused earlier.
        EXPECT_EQ(first.error(), CoreError::rejected("refused 1200"));
        auto missing = ops.read_heads(folder, std::span(names).last(2), 4,
                                      [&](std::size_t, const FileHead& f) -> Status {
                                          return f.opened ? Status{} : fail(CoreError::rejected("missing"));
                                      });
        EXPECT_EQ(missing.error(), CoreError::rejected("missing"));
        // With the folder itself missing, the check is still called with `opened` false, and it is
        // the check's own error that comes back.
        EXPECT_EQ(ops.read_heads(b.root / "none", names, 4,
                                 [](std::size_t, const FileHead& f) -> Status {
                                     return f.opened ? Status{} : fail(CoreError::rejected("missing"));
                                 })
                      .error(),
                  CoreError::rejected("missing"));
    }
}

TEST(FileOps, SyncFileFlushesAnUnsyncedWrite) {
    FakeFileOps ops;
    ASSERT_TRUE(ops.make_folders("/d"));
    ASSERT_TRUE(ops.sync_folder("/"));
    ASSERT_TRUE(ops.write_file("/d/f", to_bytes("old"), Sync::Yes));
    ASSERT_TRUE(ops.sync_folder("/d"));
    ASSERT_TRUE(ops.write_file("/d/f", to_bytes("new"), Sync::No));
    // The name was flushed with the old content, so flushing the bytes is enough here; no second
    // sync_folder is needed.
    ASSERT_TRUE(ops.sync_file("/d/f"));
    ops.power_cut();
    EXPECT_EQ(ops.peek("/d/f"), to_bytes("new"));
    EXPECT_FALSE(ops.sync_file("/d/none"));

    TempDir dir;
    ASSERT_TRUE(posix_file_ops().write_file(dir / "f", to_bytes("x"), Sync::No));
    EXPECT_TRUE(posix_file_ops().sync_file(dir / "f"));
    EXPECT_EQ(posix_file_ops().sync_file(dir / "none").error().error_number(), ENOENT);
}

TEST(FileOps, ListingGivesKindsWithoutFollowingLinks) {
    TempDir dir;
    fs::create_directory(dir / "sub");
    write_bytes(dir / "file", to_bytes("x"));
    // The link points to a folder but must be listed as Other, so code that walks down into
    // folders does not follow it out of the tree.
    fs::create_symlink(dir / "sub", dir / "link");
    auto entries = posix_file_ops().list(dir.path()).value();
    std::map<std::string, FileKind> kinds;
    for (const auto& entry : entries) kinds[entry.name] = entry.kind;
    EXPECT_EQ(kinds, (std::map<std::string, FileKind>{
                         {"file", FileKind::File}, {"link", FileKind::Other}, {"sub", FileKind::Folder}}));
}
