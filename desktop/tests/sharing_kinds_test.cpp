// ctest-labels: threads
// The sharing driver's nearby links, protected files and opened protected files on the fake
// engine, and a Briefcase file shared while its bytes are still on the phone (the pending share).
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "base/base64.hpp"
#include "commands/share_commands.hpp"
#include "share/protected_file.hpp"
#include "support/fake_session.hpp"
#include "support/net.hpp"
#include "support/temp_dir.hpp"
#include "support/wallet_fixture.hpp"
#include "visit/session_events.hpp"
#include "visit/sharing_driver.hpp"

namespace orva::desktop::test {
namespace {

namespace ev = core::session_event;
using namespace std::chrono_literals;
using nlohmann::json;

// One refusal text covers a bad announced size, a file that ends short and bytes of the wrong
// kind, so the table of refused files compares them with this single constant.
constexpr std::string_view kNotProtected = "This is not a Orva protected file.";

// Reads the driver's state as the page would get it. The result is dereferenced without a check,
// so call this only on a driver that has a state to report. It is a snapshot: read it again after
// each change.
json panel(SharingDriver& driver) { return json::parse(*sharing_state_json(driver, true)); }

// Each byte is i * 7 + 3 cut to eight bits: 3, 10, 17, and at i = 37 the sum 262 becomes 6. As 7
// is odd the values repeat only after 256 bytes, so a lost or doubled byte shows in a comparison.
core::Bytes pattern(std::size_t size) {
    core::Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// Replaces the driver's address lookup, so that a nearby link works on a machine without a
// network. fetch_package accepts only links to this address, so call this before start_nearby.
void use_loopback(SharingDriver& driver) {
    driver.local_address = [] { return std::optional(core::IpAddress::v4(127, 0, 0, 1)); };
}

/// The package a nearby link serves, fetched as the viewer does; empty when the link is not one.
std::string fetch_package(const std::string& link, core::Key32& key) {
    // The groups are the port, the path token and the key. 32 key bytes are 256 bits, which take
    // 43 base64url characters without padding. The key stands after the #, the part of a URL that
    // is not sent to a server.
    static const std::regex shape(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/s#([A-Za-z0-9_-]{43}))");
    std::smatch m;
    if (!std::regex_match(link, m, shape)) return {};
    auto decoded = core::base64url_decode(m[3].str());
    // The length is checked before the 32-byte key is built from the decoded bytes. The caller's
    // key stays as it was when the link is refused here.
    if (!decoded || decoded->size() != 32) return {};
    key = core::Key32(core::ByteView(*decoded));
    int fd = orva::test::connect_loopback(static_cast<std::uint16_t>(std::stoi(m[1])));
    // The path asked for is not the one in the link: it adds v1 and an id worked out from the key,
    // so the request names the package without carrying the key itself.
    orva::test::send_text(fd, "GET /" + m[2].str() + "/v1/s/" + core::share_id(key) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto raw = orva::test::read_until_close(fd, 16 << 20);
    ::close(fd);
    auto end = raw.find("\r\n\r\n");
    // The body starts four bytes after the blank line's first character. A reply without a full
    // header, or with a status other than 200, gives an empty string, which the caller then fails
    // to open.
    return end == std::string::npos || !raw.starts_with("HTTP/1.1 200 ") ? std::string() : raw.substr(end + 4);
}

/// The picked file sent as the page sends it: announced, in pieces, ended.
void upload(SharingDriver& driver, core::ByteView bytes, std::size_t piece = 1'048'576) {
    // The size has to be announced before the first piece, because the driver holds the pieces
    // against it: too many bytes fail in the append, too few at the end.
    begin_package_upload(driver, bytes.size());
    // The last piece is whatever remains. 2,500,000 bytes at the default size go as 1,048,576,
    // 1,048,576 and 402,848. Empty input sends no piece at all, only the start and the end.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        append_package_chunk(driver, bytes.subspan(at, std::min(piece, bytes.size() - at)));
    finish_package_upload(driver);
}

TEST(SharingKinds, ANearbyLinkServesTheFileOnceAndThenSaysSo) {
    SharingDriver driver;
    use_loopback(driver);
    auto bytes = pattern(5'000);
    start_nearby(driver, "photo.jpg", bytes);
    auto state = panel(driver);
    EXPECT_EQ(state["kind"], "nearby");
    EXPECT_EQ(state["file"], "photo.jpg");
    ASSERT_TRUE(state["link"].is_string()) << state;
    ASSERT_TRUE(state["qr"].is_string());
    EXPECT_TRUE(state["qr"].get<std::string>().starts_with("data:image/svg+xml"));
    // The upper bound is the two minutes a link lives. The lower one leaves a slow machine about
    // twenty seconds between starting the link and reading its state.
    EXPECT_GT(state["secs"], 100);
    EXPECT_LE(state["secs"], 120);

    core::Key32 key;
    auto package = fetch_package(state["link"], key);
    // Opening with the key taken from the link shows that the link alone is enough to get both the
    // name and the content back.
    auto opened = core::open_share_package(key, core::as_bytes(package), core::kLinkShareLimit);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->meta.name, "photo.jpg");
    EXPECT_EQ(core::to_plain(opened->content), bytes);

    // The driver learns of the download only when it is polled, so the condition polls on each try
    // instead of just waiting for the text.
    ASSERT_TRUE(orva::test::eventually([&] {
        (void)poll_sharing(driver);
        return driver.info.has_value();
    }));
    state = panel(driver);
    EXPECT_EQ(state["info"], "The file was opened once. Sharing has stopped.");
    EXPECT_EQ(state["link"], nullptr);
    EXPECT_EQ(state["qr"], nullptr);
    EXPECT_EQ(state["secs"], 0);
    // The driver has let go of the share itself, not only of its link and code picture.
    EXPECT_FALSE(driver.nearby);
}

TEST(SharingKinds, ANearbyLinkEndsWithTheTextOfHowItEnded) {
    struct Case {
        const char* what;
        std::function<void(core::NearbyShare&)> end;
        const char* info;
    };
    // Each case ends a running share in its own way and names the text the owner then reads. The
    // second moves the deadline one second into the past, so the test does not wait for the time
    // to run out.
    const Case cases[] = {
        {"stopped", [](core::NearbyShare& s) { core::stop_nearby_share(s); }, "Sharing has stopped."},
        {"out of time", [](core::NearbyShare& s) { s.deadline = std::chrono::steady_clock::now() - 1s; },
         "The time ran out. Sharing has stopped."},
    };
    auto bytes = pattern(10);
    for (const auto& c : cases) {
        // A new driver for each case keeps the text of one ending from passing for the text of the
        // next.
        SharingDriver driver;
        use_loopback(driver);
        start_nearby(driver, "a.txt", bytes);
        ASSERT_TRUE(driver.nearby) << c.what;
        // The share is ended on this thread, so a single poll is enough for the driver to notice,
        // unlike after a download.
        c.end(*driver.nearby);
        (void)poll_sharing(driver);
        EXPECT_EQ(driver.info, c.info) << c.what;
        EXPECT_FALSE(driver.link) << c.what;
        EXPECT_FALSE(driver.nearby) << c.what;
    }
}

TEST(SharingKinds, ANearbyLinkNeedsAnAddressAndASmallFile) {
    SharingDriver driver;
    driver.local_address = [] { return std::optional<core::IpAddress>(); };
    // The same driver is used for the three starts, so each refusal also has to replace the error
    // text of the one before it.
    start_nearby(driver, "a.txt", pattern(10));
    EXPECT_EQ(driver.err, "Connect to Wi-Fi or turn on the hotspot first, then try again.");
    use_loopback(driver);
    // One byte over the limit, with a usable address set first, so that the size is the only thing
    // left to refuse.
    start_nearby(driver, "a.txt", pattern(core::kLinkShareLimit + 1));
    EXPECT_EQ(driver.err, "Files up to 8 MB can be shared by link for now.");
    EXPECT_FALSE(driver.nearby);
    // Not a local address: the server's own error.
    driver.local_address = [] { return std::optional(core::IpAddress::v4(8, 8, 8, 8)); };
    start_nearby(driver, "a.txt", pattern(10));
    // Compared with the text the core library gives for this error, because the driver passes it
    // on instead of writing its own.
    EXPECT_EQ(driver.err, std::string(core::share_error_text(core::ShareError::NotLocal)));
}

TEST(SharingKinds, AProtectedFileIsSavedUnderAFreeNameAndOpensWithItsCodeOnly) {
    orva::test::TempDir folder;
    SharingDriver maker;
    auto bytes = pattern(3'000'000);
    make_protected_package(maker, "photo.jpg", bytes, folder.path());
    ASSERT_FALSE(maker.err) << *maker.err;
    auto state = panel(maker);
    EXPECT_EQ(state["kind"], "protected");
    // The ending is added to the whole file name, so the .jpg stays visible and the original name
    // can be read from the saved one.
    EXPECT_EQ(state["saved"], (folder.path() / "photo.jpg.orvapkg").string());
    ASSERT_TRUE(state["code"].is_string());
    EXPECT_EQ(state["code"].get<std::string>().size(), 64u);
    // Kept aside now, because making the second file puts another code in the same driver.
    auto code = state["code"].get<std::string>();

    make_protected_package(maker, "photo.jpg", bytes, folder.path());
    // The number goes between the original name and the added ending. The first file is left in
    // place, and reading it back further down with the first code proves that it was not
    // overwritten.
    EXPECT_EQ(maker.saved, folder.path() / "photo.jpg (2).orvapkg");
    EXPECT_NE(maker.code, code);  // every protected file has a key of its own

    std::ifstream in(folder.path() / "photo.jpg.orvapkg", std::ios::binary);
    core::Bytes saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(saved.empty());
    SharingDriver opener;
    // A piece size that differs from the default makes the opener join several pieces, with a
    // short one at the end.
    upload(opener, saved, 700'000);
    state = panel(opener);
    EXPECT_EQ(state["kind"], "open");
    EXPECT_EQ(state["package"], true);
    EXPECT_EQ(state["reading"], false);
    EXPECT_EQ(state["err"], nullptr);

    // This code is well formed but belongs to another file, so the refusal comes from trying it on
    // the package. The word after it is no code at all and gets a different text. Neither try may
    // use up the package.
    EXPECT_FALSE(open_package_with_code(opener, *maker.code));  // the second file's code
    EXPECT_EQ(opener.err, "rejected: this code does not open this file (wrong code, or the file was changed)");
    EXPECT_FALSE(open_package_with_code(opener, "hello"));
    EXPECT_EQ(opener.err, "rejected: that is not a Orva code");
    ASSERT_TRUE(opener.package);  // kept for another try

    // The code is accepted in small letters and with spaces around it, as a person may type or
    // paste it.
    auto lower = code;
    std::ranges::transform(lower, lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    auto file = open_package_with_code(opener, " " + lower + " ");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, "photo.jpg");
    EXPECT_EQ(core::to_plain(file->bytes), bytes);
    // Success takes the package out of the driver and clears the error left by the two failed
    // tries.
    EXPECT_FALSE(opener.package);
    EXPECT_FALSE(opener.err);
}

TEST(SharingKinds, AProtectedFileWithoutAFolderOrAWritableOneIsNotClaimedSaved) {
    SharingDriver driver;
    make_protected_package(driver, "a.txt", pattern(10), std::nullopt);
    EXPECT_EQ(driver.err, "There is no folder to save the file in.");
    // A code without a saved file would open nothing, so neither the code nor a path may be shown
    // when saving fails.
    EXPECT_FALSE(driver.code);
    orva::test::TempDir folder;
    // The folder does not exist and is not created on the way, so the write itself fails.
    make_protected_package(driver, "a.txt", pattern(10), folder / "missing");
    EXPECT_EQ(driver.err, "The protected file could not be saved.");
    EXPECT_FALSE(driver.code);
    EXPECT_FALSE(driver.saved);
    // The folder is writable here, so it is the slash in the name that is refused, before it could
    // be taken for a path.
    make_protected_package(driver, "a/b", pattern(10), folder.path());
    EXPECT_EQ(driver.err, "rejected: the file name cannot be shared");
}

TEST(SharingKinds, APickedFileThatIsNotAProtectedFileIsRefused) {
    const auto package = *core::make_protected_file("a.txt", 0, pattern(100));
    const auto& good = package.package;
    // Exactly as long as the real package, so only its content can be the cause of the refusal.
    core::Bytes not_ours(good.size(), 'x');
    struct Case {
        const char* what;
        std::function<void(SharingDriver&)> act;
        std::string_view err;
        // Whether the driver still waits for pieces after the action. A refused upload must have
        // stopped reading.
        bool reading;
    };
    // The cases go through both ends of the size range, both ways of missing the announced size,
    // and a wrong beginning. The largest size allowed is the one case that goes on reading, with
    // no error.
    const Case cases[] = {
        {"empty", [](SharingDriver& d) { begin_package_upload(d, 0); }, kNotProtected, false},
        {"70 MB", [](SharingDriver& d) { begin_package_upload(d, 70'000'000); }, kNotProtected, false},
        {"65 MiB is read", [](SharingDriver& d) { begin_package_upload(d, kMaxPickedPackage); }, "", true},
        {"more than announced",
         [&](SharingDriver& d) {
             // One byte too many is refused in the append itself, so this case needs no end
             // message.
             begin_package_upload(d, good.size() - 1);
             append_package_chunk(d, good);
         },
         "The file could not be read.", false},
        {"fewer than announced",
         [&](SharingDriver& d) {
             // One byte too few cannot be told from a slow upload until the end is announced, so
             // here finish_package_upload is what refuses it.
             begin_package_upload(d, good.size() + 1);
             append_package_chunk(d, good);
             finish_package_upload(d);
         },
         kNotProtected, false},
        {"no ORSH1 start", [&](SharingDriver& d) { upload(d, not_ours); }, kNotProtected, false},
    };
    for (const auto& c : cases) {
        SharingDriver driver;
        c.act(driver);
        EXPECT_EQ(driver.kind, ShareKind::Open) << c.what;
        // No error counts as an empty text, which lets the accepted case share the table with the
        // refused ones.
        EXPECT_EQ(driver.err.value_or(""), c.err) << c.what;
        EXPECT_EQ(panel(driver)["reading"], c.reading) << c.what;
        EXPECT_FALSE(driver.package) << c.what;
    }
}

TEST(SharingKinds, OpenedContentTheBriefcaseCannotHoldLeavesThePackage) {
    // 16 MiB is 16,777,216 bytes, so this is one byte more than the Briefcase takes. It is still
    // small enough to be made and picked as a protected file.
    auto made = core::make_protected_file("big.bin", 0, pattern(16'777'217));
    ASSERT_TRUE(made);
    SharingDriver driver;
    upload(driver, made->package);
    ASSERT_TRUE(driver.package);
    // The code is right, so the refusal is about the size of the content. The package stays with
    // the driver instead of being lost.
    EXPECT_FALSE(open_package_with_code(driver, made->code.view()));
    EXPECT_EQ(driver.err, "Files up to 16 MB can be added for now.");
    EXPECT_TRUE(driver.package);
}

/// A shell whose Wallet is open from the phone, with a fake session that records the reads.
class SharingShell : public WalletShellTest {
protected:
    void SetUp() override {
        WalletShellTest::SetUp();
        open_visit();
        use_loopback(state->sharing);
        // Protected files made through the shell land in this temporary folder, where the tests
        // can look for them.
        state->sharing.downloads = [this] { return std::optional(downloads.path()); };
    }
    void TearDown() override {
        // A nearby share that a test left running is ended before the base class takes its own
        // parts down.
        stop_sharing(state->sharing);
        WalletShellTest::TearDown();
    }
    /// A visit whose Wallet came from the phone, with an empty Briefcase.
    void open_visit() {
        // Also called in the middle of a test to begin again: it restores what a reset took away
        // and empties the Briefcase, so ids can be used again.
        state->visit.link_state = LinkState::Live;
        state->visit.wallet_ready = true;
        state->visit.approved_at = now;
        state->visit.briefcase.files.clear();
        session.install(*state);
    }
    /// A Briefcase file whose bytes are still on the phone.
    void on_phone(std::string_view name, std::uint64_t size, std::uint32_t id) {
        // The missing bytes are what marks the file as still on the phone: only its size and id
        // are known, so sharing or viewing it has to ask for ranges first.
        state->visit.briefcase.files.push_back(BriefcaseFile{core::SecretString(name), std::nullopt, size, id});
    }
    // The counterpart of on_phone: the bytes are already here, so a share can start at once
    // without asking the phone.
    void held(std::string_view name, const core::Bytes& bytes, std::uint32_t id) {
        state->visit.briefcase.files.push_back(BriefcaseFile{core::SecretString(name), core::to_secret(bytes),
                                                             bytes.size(), id});
    }
    /// Answers every range asked for from `bytes` until none is asked for any more; gives how many.
    std::size_t serve(std::uint32_t item_id, const core::Bytes& bytes) {
        std::size_t count = 0;
        // An answer can make the shell ask for the next range, so the list is fetched again after
        // each round. The loop ends because a request is handed out only once, and one that a test
        // took earlier is not answered here.
        for (auto asked = session.ranges(); !asked.empty(); asked = session.ranges()) {
            for (const auto& r : asked) {
                EXPECT_EQ(r.item_id, item_id);
                auto piece = core::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(r.offset),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(r.offset + r.length));
                on_session_event(*state, ev::RangeArrived{core::to_secret(piece), r.offset, r.request_id, r.item_id});
                count += 1;
            }
        }
        return count;
    }
    // Counts only the previews sent since the scripts were last taken, so a second call does not
    // count the first one's again.
    std::size_t previews() {
        std::size_t count = 0;
        for (const auto& script : new_ui_scripts()) count += script.starts_with("orva.preview(") ? 1 : 0;
        return count;
    }

    FakeSession session;
    orva::test::TempDir downloads;
};

TEST_F(SharingShell, ShareStartRespectsEachWaysLimit) {
    struct Case {
        std::string word;
        std::uint64_t size;
        std::vector<std::string> toasts;
        ShareKind kind;
    };
    // The link limit applies to nearby shares alone; a protected file may have 64 MiB, and
    // 67,108,865 is one byte more. An unknown word starts nothing and shows no toast.
    const Case cases[] = {
        {"nearby", core::kLinkShareLimit, {}, ShareKind::Nearby},
        {"nearby", core::kLinkShareLimit + 1, {"Files up to 8 MB can be shared by link for now."}, ShareKind::None},
        {"protected", 67'108'865, {"Files up to 64 MB can be sent for now."}, ShareKind::None},
        {"other", 10, {}, ShareKind::None},
    };
    std::uint32_t id = 1;
    for (const auto& c : cases) {
        held("f" + std::to_string(id) + ".bin", core::Bytes(c.size, 'z'), id);
        // The message is the way of sharing, a line break and the file's id.
        message("share-start", c.word + "\n" + std::to_string(id));
        EXPECT_EQ(toasts(), c.toasts) << c.word << " " << c.size;
        EXPECT_EQ(state->sharing.kind, c.kind) << c.word << " " << c.size;
        // Without stopping the share and emptying the Briefcase, a refused case would still see
        // the kind of the case before it.
        stop_sharing(state->sharing);
        state->visit.briefcase.files.clear();
        id += 1;
    }
}

TEST_F(SharingShell, AProtectedFileOfABriefcaseFileStillOnThePhoneIsMadeOnceReadInPieces) {
    // The ranges asked for are 4,194,304, 4,194,304 and 1,611,392 bytes. The share starts inside
    // the handling of the last one, so it can be checked right after serve returns.
    auto bytes = pattern(10'000'000);
    on_phone("film.bin", bytes.size(), 7);
    message("share-start", "protected\n7");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Reading from your phone..."});
    EXPECT_EQ(state->pending_share.item_id, 7u);
    EXPECT_EQ(state->pending_share.kind, ShareKind::Protected);
    EXPECT_EQ(state->sharing.kind, ShareKind::None);  // nothing starts before the last piece
    EXPECT_EQ(serve(7, bytes), 3u);                   // 4 MiB, 4 MiB and the rest
    EXPECT_EQ(state->pending_share.kind, ShareKind::None);
    EXPECT_EQ(state->sharing.kind, ShareKind::Protected);
    ASSERT_TRUE(state->sharing.saved);
    EXPECT_EQ(*state->sharing.saved, downloads / "film.bin.orvapkg");
    EXPECT_EQ(previews(), 0u);  // a read for a share shows nothing
}

TEST_F(SharingShell, ALeftoverPendingShareNeverTurnsALaterViewIntoAShare) {
    auto first = pattern(6'000'000);
    auto second = pattern(100);
    on_phone("a.txt", first.size(), 1);
    on_phone("b.txt", second.size(), 2);
    message("share-start", "nearby\n1");
    ASSERT_EQ(state->pending_share.kind, ShareKind::Nearby);
    // Taking the request out of the fake session keeps serve from answering it below, so that its
    // reply can be sent late by hand.
    auto asked = session.ranges();
    ASSERT_EQ(asked.size(), 1u);
    message("brief-full", "2");  // another file is opened before the first one is in
    EXPECT_EQ(state->pending_share.kind, ShareKind::None);
    EXPECT_EQ(serve(2, second), 1u);
    EXPECT_EQ(previews(), 1u);
    // The first read's late reply is dropped, and opening the first file later only shows it.
    on_session_event(*state, ev::RangeArrived{core::to_secret(core::Bytes(first.begin(), first.begin() + 4'194'304)), 0,
                                              asked[0].request_id, 1});
    message("brief-full", "1");
    // 6,000,000 bytes are read again from the start, as 4,194,304 and 1,805,696: the dropped reply
    // counts for nothing.
    EXPECT_EQ(serve(1, first), 2u);
    EXPECT_EQ(previews(), 1u);
    EXPECT_EQ(state->sharing.kind, ShareKind::None);
    EXPECT_FALSE(state->sharing.nearby);

    // Viewing the very file whose share is still being read makes that read a view.
    message("share-start", "nearby\n1");
    ASSERT_EQ(state->pending_share.kind, ShareKind::Nearby);
    message("brief-full", "1");
    EXPECT_EQ(serve(1, first), 3u);  // the share's first request, answered late, and the view's two
    EXPECT_EQ(previews(), 1u);
    EXPECT_FALSE(state->sharing.nearby);
}

TEST_F(SharingShell, AFailedReadShareCloseTheResetAndANewActivityEachClearThePendingShare) {
    struct Case {
        const char* what;
        // Only the failed read needs the request's id; the other actions leave the read itself
        // unanswered.
        std::function<void(std::uint32_t request_id)> act;
    };
    const Case cases[] = {
        {"failed read",
         [&](std::uint32_t id) {
             on_session_event(*state, ev::RequestFailed{id, 3});
         }},
        {"share-close", [&](std::uint32_t) { message("share-close"); }},
        {"reset", [&](std::uint32_t) { reset_after_session(*state); }},
        {"another activity", [&](std::uint32_t) { message("share-receive-open"); }},
        {"a picked protected file", [&](std::uint32_t) { message("share-pkg-start", "100"); }},
    };
    auto bytes = pattern(100);
    for (const auto& c : cases) {
        // The reset case takes the visit apart, so each case opens one anew instead of relying on
        // the one before.
        open_visit();
        on_phone("a.txt", bytes.size(), 1);
        message("share-start", "protected\n1");
        auto asked = session.ranges();
        ASSERT_EQ(asked.size(), 1u) << c.what;
        ASSERT_EQ(state->pending_share.kind, ShareKind::Protected) << c.what;
        // The pending share has to be gone right after the action, before any reply to its read
        // comes in.
        c.act(asked[0].request_id);
        EXPECT_EQ(state->pending_share.kind, ShareKind::None) << c.what;
        // The read, where it goes on, ends without starting the share.
        for (const auto& r : asked)
            on_session_event(*state, ev::RangeArrived{core::to_secret(bytes), 0, r.request_id, r.item_id});
        EXPECT_FALSE(state->sharing.saved) << c.what;
        // A later read of the same file (in another visit after the reset) only shows it.
        open_visit();
        on_phone("a.txt", bytes.size(), 1);
        message("brief-full", "1");
        serve(1, bytes);
        EXPECT_FALSE(state->sharing.saved) << c.what;
        // Looking in the folder as well catches a file that was written without being noted in the
        // state.
        EXPECT_TRUE(std::filesystem::is_empty(downloads.path())) << c.what;
    }
}

TEST_F(SharingShell, AnOpenedProtectedFileGoesIntoTheBriefcaseUnderACleanedName) {
    auto bytes = pattern(2'000);
    // The three escaped bytes are U+202E in UTF-8, which shows the text after it from right to
    // left, so that fdp.exe looks like exe.pdf. The literal is split because an f straight after
    // \xae would be read as part of the escape.
    auto made = core::make_protected_file(
        "a\xe2\x80\xae"
        "fdp.exe",
        0, bytes);
    ASSERT_TRUE(made);
    // The same upload as the driver tests make, but through the page's messages: the size as
    // decimal digits, the piece in base64, then the end.
    message("share-pkg-start", std::to_string(made->package.size()));
    message("share-pkg-data", core::base64_encode(made->package));
    message("share-pkg-end");
    ASSERT_TRUE(state->sharing.package);

    // Without the Wallet from the phone the package waits.
    state->visit.guest_until = now + 10min;
    // Drops what the page was sent so far, so that the toast checked next belongs to the message
    // below.
    new_ui_scripts();
    message("share-open", std::string(made->code.view()));
    EXPECT_EQ(toasts(), std::vector<std::string>{"Open your Wallet from your phone first."});
    EXPECT_TRUE(state->sharing.package);
    state->visit.guest_until.reset();

    message("share-open", std::string(made->code.view()));
    ASSERT_EQ(writer.puts.size(), 1u);
    // The three bytes of the direction mark become a single underscore, and the name is put under
    // the Briefcase's own prefix.
    EXPECT_EQ(writer.puts[0].name, "briefcase/a_fdp.exe");
    EXPECT_EQ(core::Bytes(writer.puts[0].payload), bytes);
    EXPECT_EQ(state->sharing.info, "Received. It is in your Briefcase.");
    EXPECT_FALSE(state->sharing.package);
}

TEST_F(SharingShell, AnOpenedFileWhoseWriteFailsIsKeptWithTheReason) {
    auto bytes = pattern(50);
    auto made = core::make_protected_file("notes.txt", 0, bytes);
    ASSERT_TRUE(made);
    upload(state->sharing, made->package);
    // Without a route the writer cannot take the file, so the write fails after the package was
    // already opened.
    writer.route.reset();
    message("share-open", std::string(made->code.view()));
    EXPECT_EQ(state->sharing.info, std::nullopt);
    EXPECT_EQ(state->sharing.err, "notes.txt could not be added.");
    // The opened bytes are kept apart, so a failed write does not cost the owner the file.
    ASSERT_TRUE(state->sharing.unsaved);
    EXPECT_EQ(core::to_plain(state->sharing.unsaved->bytes), bytes);
}

TEST_F(SharingShell, APieceThatIsNotBase64EndsTheUpload) {
    message("share-pkg-start", "100");
    message("share-pkg-data", "not base64!");
    EXPECT_EQ(state->sharing.err, "The file could not be read.");
    // The pieces gathered so far are dropped with the upload, so later data cannot be added to
    // them.
    EXPECT_FALSE(state->sharing.staging);
}

}  // namespace
}  // namespace orva::desktop::test
