// The local copy of Wallet items on this computer: turning it on, the file sealed for the user,
// every way a kept copy opens or fails to, its wipes, and its refresh at the end of a visit, which
// must never drop the passphrase of a copy that did not open.
#include "visit/host_cache_copy.hpp"

#include <algorithm>

#include "app/lifecycle.hpp"
#include "link/transport.hpp"
#include "phone/pairing_file.hpp"
#include "support/fake_secret_protector.hpp"
#include "support/test_files.hpp"
#include "support/wallet_fixture.hpp"
#include "visit/session_events.hpp"
#include "visit/visit_stores.hpp"
#include "wallet/hostcache.hpp"

namespace orva::desktop::test {
namespace {

namespace ev = core::session_event;

constexpr const char* kPassphrase = "correct horse battery";
constexpr const char* kKept = "An encrypted copy is kept on this computer. Privacy: Reduced.";
constexpr const char* kNeedsWallet = "Open your Wallet from your phone first.";
constexpr const char* kNeedsRemember =
    "Turn on “Remember my phone on this computer” first: the copy belongs to this computer.";
constexpr const char* kShortPassphrase = "Use at least 10 characters for the passphrase, or none.";
constexpr const char* kKeyNotKept = "Your phone could not keep the copy's key, so nothing was saved here.";
constexpr const char* kBusy = "Saving your last change. Try again in a moment.";
constexpr const char* kWiped = "The copy on this computer is wiped. Privacy: back to Maximum or Standard.";
constexpr const char* kRevoked = "Your phone revoked this computer's saved copy, so it is deleted.";
constexpr const char* kWrongPassphrase = "That passphrase is not right.";
// The id the scripted phone gives the key item. It differs from the bookmarks' id, so a mix-up of
// the two would show.
constexpr std::uint32_t kKeyItemId = 77;
constexpr std::uint32_t kBookmarksId = 12;

/// A session handle with no phone behind it: what the shell records goes into the visit's Outbox,
/// and the test hands the shell the session's events itself.
core::BrowserSession idle_session(std::shared_ptr<core::SharedJournal> journal) {
    // The far ends are dropped on return and the thread is an empty one, so nothing reaches the
    // shell unless a test hands it over.
    auto [commands, unused_input] = core::make_channel<core::SessionInput>();
    auto [unused_events, events] = core::make_channel<core::SessionEvent>();
    auto [end, other_end] = core::pipe_pair();
    return core::BrowserSession(std::move(commands), std::move(events), std::move(journal),
                                core::Transport(std::move(end)), std::thread());
}

// Plays visits against the shell with a fake keyring, a clock the test sets and a writer that
// records what would go to the phone. A usual round is open_visit, enable, then
// reset_after_session to end the visit; a later open_visit with push_key shows what the kept copy
// brings back. The key record from enable stands for what the phone stores between the two visits.
class LocalCopy : public WalletShellTest {
protected:
    void SetUp() override {
        WalletShellTest::SetUp();
        data = root / "data";
        std::filesystem::create_directories(data);
        // The test shares the protector with the shell, so it can open the written file itself and
        // make the protection fail on demand.
        state->phone.protector = protector;
        state->local_copy.path = data / "cache.bin";
        // The clock reads the field at each call, so a test moves time by changing unix_time.
        state->local_copy.unix_clock = [this] { return unix_time; };
        // A copy can be turned on only with the phone both remembered and pinned, so the fixture
        // starts with both.
        state->phone.remember_pairing = true;
        state->phone.pinned_phone_key = core::PublicKey32{5};
    }

    /// A live visit whose Wallet has arrived, holding one bookmark the phone knows as item 12.
    void open_visit() {
        // Tests call this again for a later visit. It sets just these fields, so anything else a
        // test changed, such as guest_until, has to be put back by that test.
        state->visit.session.emplace(idle_session(state->visit.outbox));
        state->visit.link_state = LinkState::Live;
        state->visit.approved_at = now;
        state->visit.wallet_ready = true;
        state->visit.items.bookmarks = {{core::SecretString("News"), core::SecretString("https://news.example/")}};
        state->visit.items.id(WalletItem::Bookmarks) = kBookmarksId;
    }

    /// Turns the copy on and lets the phone acknowledge the key item as item 77; the key record.
    core::Bytes enable(const std::string& passphrase, bool logins = false) {
        // Clearing the earlier puts makes the count below speak for this enable alone.
        writer.puts.clear();
        // The message holds "1" or "0" for taking the logins along, a line end, then the
        // passphrase. enable("", true) sends "1\n", a copy with logins and no passphrase.
        message("cache-enable", std::string(logins ? "1" : "0") + "\n" + passphrase);
        EXPECT_EQ(toasts(), std::vector<std::string>{kKept});
        EXPECT_EQ(writer.puts.size(), 1u);
        if (writer.puts.empty()) return {};
        // The writer has already moved on to its next number, so the put just made carries the one
        // before it. Without this acknowledgement a further enable would be answered with kBusy.
        writer.acknowledge(*state, writer.next_sequence - 1, kKeyItemId);
        return writer.puts.back().payload;
    }

    /// The phone pushes this computer's key item.
    void push_key(const core::Bytes& record, std::uint32_t item_id = kKeyItemId) {
        // The item's name is built from this computer's link key; that is how the shell tells its
        // own key item from another computer's.
        push_item(core::host_cache_item_name(state->phone.link_identity->public_key), record, item_id, 0);
    }
    void push_item(const std::string& name, core::ByteView bytes, std::uint32_t item_id, std::uint8_t item_class) {
        on_session_event(*state,
                         ev::ItemArrived{core::SecretString(name), core::to_secret(bytes), 0, item_id, item_class});
    }

    /// The copy's plaintext as written; empty when there is none.
    core::Bytes written_copy() {
        // The file has two layers. This takes off the outer one, made by the protector under the
        // copy's label; the result is still sealed under the key the phone keeps and goes to
        // unseal_host_cache.
        auto sealed = read_file_bytes(data / "cache.bin");
        if (sealed.empty()) return {};
        auto plain = protector->unprotect(sealed, core::as_bytes(kHostCacheLabel));
        return plain ? core::to_plain(*plain) : core::Bytes{};
    }
    std::optional<core::HostCacheHeader> written_header() {
        // The header can be read without the key, so a test can check dates and flags even on a
        // copy it cannot open.
        auto header = core::peek_host_cache(written_copy());
        if (!header) return std::nullopt;
        return *header;
    }
    // Puts the outer layer back on, so a spoiled copy gets past the protector and it is the inner
    // checks that must catch it.
    void write_copy(core::ByteView plaintext) {
        write_file_bytes(data / "cache.bin", *protector->protect(plaintext, core::as_bytes(kHostCacheLabel)));
    }
    bool copy_on_disk() const { return std::filesystem::exists(data / "cache.bin"); }

    std::shared_ptr<FakeSecretProtector> protector = std::make_shared<FakeSecretProtector>();
    std::filesystem::path data;
    std::uint64_t unix_time = 1'800'000'000;
};

TEST_F(LocalCopy, EnableSealsTheVisitsItemsUnderTheNewKey) {
    open_visit();
    state->visit.items.logins = {{core::SecretString("bank.example"), core::SecretString("ana"),
                                  core::SecretString("pw"), core::SecretString(""), 1}};
    // The logins need an id to get into the copy: items the phone has not numbered are left out.
    state->visit.items.id(WalletItem::Logins) = 14;
    state->visit.items.notes = {};
    auto record = enable("", true);
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].name, core::host_cache_item_name(state->phone.link_identity->public_key));
    // Id 0 goes out while the phone has not yet given the key item a number; the acknowledgement
    // then sets it to 77.
    EXPECT_EQ(writer.puts[0].item_id, 0u);
    EXPECT_EQ(writer.puts[0].item_class, 0);
    EXPECT_EQ(state->visit.items.id(WalletItem::HostCacheKey), kKeyItemId);

    auto header = written_header();
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->has_passphrase);
    EXPECT_TRUE(header->has_logins);
    EXPECT_EQ(header->created, unix_time);
    // A copy lasts seven days: 7 * 24 * 3600 = 604800 seconds, so one made at 1800000000 expires
    // at 1800604800.
    EXPECT_EQ(header->expires, unix_time + 7 * 24 * 3600);

    // substr(6) drops the "cache/" in front of the name and leaves the part that stands for this
    // computer, which is needed to read the record.
    auto key = core::read_host_cache_key_record(writer.puts[0].name.substr(6), record);
    ASSERT_TRUE(key);
    auto items = core::unseal_host_cache(written_copy(), *key, std::nullopt, unix_time);
    ASSERT_TRUE(items) << items.error().display();
    std::vector<std::pair<std::string, std::uint32_t>> kept;
    for (const auto& item : *items) kept.emplace_back(item.name, item.item_id);
    // The ids are kept beside the names, so a later visit can still match the items to the
    // phone's. The empty notes do not appear.
    EXPECT_EQ(kept, (std::vector<std::pair<std::string, std::uint32_t>>{{"wallet/bookmarks", kBookmarksId},
                                                                        {"wallet/logins", 14}}));

    auto cache = ui_state()["cache"];
    EXPECT_EQ(cache["on"], true);
    EXPECT_EQ(cache["expires"], unix_time + 604800);
    EXPECT_EQ(cache["logins"], true);
    EXPECT_EQ(cache["pass"], false);
    EXPECT_EQ(cache["needPass"], false);
}

TEST_F(LocalCopy, EnableTouchesNothingButTheCopy) {
    // Turning the copy on seals what the visit holds; it does not apply the Wallet's items to the
    // page view again.
    open_visit();
    auto cookies = core::encode_cookies({});
    ASSERT_TRUE(cookies);
    state->visit.items.wallet_cookies = std::move(*cookies);
    // With an id the cookies belong in the copy, so the list at the end shows that they were
    // sealed although they were not applied to the page again.
    state->visit.items.id(WalletItem::Cookies) = 3;
    state->visit.display_settings = DisplaySettings{150, 0};
    // Lines logged while the visit was set up would otherwise be taken for the work of enable.
    engine.log->clear();
    enable("");
    for (const auto& line : *engine.log) EXPECT_FALSE(line.starts_with("page.")) << line;
    auto key = core::read_host_cache_key_record(writer.puts[0].name.substr(6), writer.puts[0].payload);
    ASSERT_TRUE(key);
    auto items = core::unseal_host_cache(written_copy(), *key, std::nullopt, unix_time);
    ASSERT_TRUE(items) << items.error().display();
    std::vector<std::string> names;
    for (const auto& item : *items) names.push_back(item.name);
    EXPECT_EQ(names, (std::vector<std::string>{"wallet/cookies", "wallet/bookmarks"}));
}

TEST_F(LocalCopy, EnableIsRefusedUntilTheWalletIsOpenFromTheRememberedPhone) {
    struct Case {
        const char* name;
        std::function<void(AppState&)> change;
        std::string argument;
        const char* toast;
    };
    // Each case breaks one condition of a visit that could otherwise turn the copy on. The last
    // needs characters rather than bytes to be counted: nine ñ are 18 bytes in UTF-8, yet still
    // too short.
    const std::vector<Case> cases = {
        {"no session", [](AppState& s) { s.visit.session.reset(); }, "0\n", kNeedsWallet},
        {"link lost", [](AppState& s) { s.visit.link_state = LinkState::Lost; }, "0\n", kNeedsWallet},
        {"still approving", [](AppState& s) { s.visit.link_state = LinkState::Approving; }, "0\n", kNeedsWallet},
        {"items still arriving", [](AppState& s) { s.visit.wallet_ready = false; }, "0\n", kNeedsWallet},
        {"guest visit", [&](AppState& s) { s.visit.guest_until = now; }, "0\n", kNeedsWallet},
        {"not remembering", [](AppState& s) { s.phone.remember_pairing = false; }, "0\n", kNeedsRemember},
        {"no phone pinned", [](AppState& s) { s.phone.pinned_phone_key.reset(); }, "0\n", kNeedsRemember},
        {"9 characters", [](AppState&) {}, "0\n123456789", kShortPassphrase},
        {"9 characters of two bytes", [](AppState&) {}, "0\nñññññññññ", kShortPassphrase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_visit();
        // open_visit brings back the session, the link state and wallet_ready; these three are put
        // back by hand so that one case does not leak into the next.
        state->visit.guest_until.reset();
        state->phone.remember_pairing = true;
        state->phone.pinned_phone_key = core::PublicKey32{5};
        c.change(*state);
        writer.puts.clear();
        // toasts() hands over what was shown since the last call, so this call drops leftovers
        // before the message under test.
        toasts();
        message("cache-enable", c.argument);
        EXPECT_EQ(toasts(), std::vector<std::string>{c.toast});
        // A refusal must leave nothing half done: no key at the phone, no file and no key in
        // memory.
        EXPECT_TRUE(writer.puts.empty());
        EXPECT_FALSE(copy_on_disk());
        EXPECT_FALSE(state->local_copy.local_copy_key);
    }
    // Ten characters are enough, whatever their size in bytes.
    open_visit();
    message("cache-enable", "0\nññññññññññ");
    EXPECT_EQ(toasts(), std::vector<std::string>{kKept});
    EXPECT_TRUE(written_header()->has_passphrase);
}

TEST_F(LocalCopy, ASecondEnableWaitsForThePhoneToKeepTheFirstKey) {
    open_visit();
    // This is sent directly and not through enable(), which would acknowledge the key and end the
    // very state under test.
    message("cache-enable", "0\n");
    EXPECT_EQ(toasts(), std::vector<std::string>{kKept});
    ASSERT_EQ(writer.puts.size(), 1u);
    message("cache-enable", "0\n");
    EXPECT_EQ(toasts(), std::vector<std::string>{kBusy});
    EXPECT_EQ(writer.puts.size(), 1u) << "a second key item would be made";

    // Once the phone has kept the first, enabling again replaces that same item's key.
    writer.acknowledge(*state, 1, kKeyItemId);
    message("cache-enable", "0\n");
    EXPECT_EQ(toasts(), std::vector<std::string>{kKept});
    ASSERT_EQ(writer.puts.size(), 2u);
    // The second put names item 77 instead of 0, so the phone replaces the key item and does not
    // gain another.
    EXPECT_EQ(writer.puts[1].item_id, kKeyItemId);
    auto key = core::read_host_cache_key_record(writer.puts[1].name.substr(6), writer.puts[1].payload);
    // The file must open with the newer record, so the copy was sealed again under the replaced
    // key.
    EXPECT_TRUE(core::unseal_host_cache(written_copy(), *key, std::nullopt, unix_time));
}

TEST_F(LocalCopy, EnableSaysWhatFailed) {
    open_visit();
    // With no route the key cannot get to the phone. A file sealed under it could never be opened
    // later, so none may be written.
    writer.route.reset();
    message("cache-enable", "0\n");
    EXPECT_EQ(toasts(), std::vector<std::string>{kKeyNotKept});
    EXPECT_FALSE(state->local_copy.local_copy_key);
    EXPECT_FALSE(copy_on_disk());

    writer.route = WriteRoute::Sent;
    protector->refuse_protect = true;
    message("cache-enable", "0\n");
    EXPECT_EQ(toasts(), std::vector<std::string>{"The copy could not be saved: the system keyring could not protect "
                                                 "the file"});
    protector->refuse_protect = false;
    // The key had gone out before the file failed, so it still waits for its acknowledgement;
    // without one the next enable would say kBusy and not reach the check of the folder.
    writer.acknowledge(*state, writer.next_sequence - 1, kKeyItemId);

    state->local_copy.path.reset();
    message("cache-enable", "0\n");
    EXPECT_EQ(toasts(), std::vector<std::string>{"The copy could not be saved: no data folder is known"});
    EXPECT_FALSE(state->local_copy.host_cache);
    EXPECT_EQ(ui_state()["cache"]["on"], false);
}

// The owner may ignore the passphrase question (the phone sends everything anyway) or type it
// wrong; the end of the visit must not then seal the copy again without its passphrase.
TEST_F(LocalCopy, TheEndOfAVisitNeverDropsThePassphrase) {
    enum class Typed { Nothing, Wrong, Right };
    struct Case {
        const char* name;
        bool with_passphrase;
        Typed typed;
        // Whether the end of the second visit writes the copy anew. That is right only when the
        // copy was opened or has no passphrase to lose.
        bool resealed;
    };
    const std::vector<Case> cases = {
        {"with passphrase, not typed", true, Typed::Nothing, false},
        {"with passphrase, typed wrong", true, Typed::Wrong, false},
        {"with passphrase, typed right", true, Typed::Right, true},
        {"without passphrase, not typed", false, Typed::Nothing, true},
        {"without passphrase, typed wrong", false, Typed::Wrong, true},
        {"without passphrase, typed right", false, Typed::Right, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous round's file goes first, so the copy checked below is the one this round
        // makes.
        std::filesystem::remove(data / "cache.bin");
        open_visit();
        auto record = enable(c.with_passphrase ? kPassphrase : "", true);
        reset_after_session(*state);
        auto first = written_copy();
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(core::peek_host_cache(first)->has_passphrase, c.with_passphrase);

        // The hour between the visits lets the creation date tell an old copy from a new one.
        unix_time += 3600;
        open_visit();
        // The visit now holds no bookmarks, so one that is there after the key arrives must come
        // from the copy.
        state->visit.items.bookmarks.clear();
        push_key(record);
        EXPECT_EQ(ui_state()["cache"]["needPass"], c.with_passphrase);
        if (c.typed == Typed::Wrong) message("cache-pass", "not the passphrase at all");
        if (c.typed == Typed::Right) message("cache-pass", c.with_passphrase ? kPassphrase : "anything at all");
        // A copy without a passphrase opens as soon as its key arrives, so what is typed
        // afterwards makes no difference.
        bool opened = !c.with_passphrase || c.typed == Typed::Right;
        EXPECT_EQ(state->visit.items.bookmarks.size(), opened ? 1u : 0u);
        // Everything arrives from the phone anyway, and the visit ends.
        on_session_event(*state, ev::ClassDone{255, {}});
        reset_after_session(*state);

        auto after = written_copy();
        auto header = core::peek_host_cache(after);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->has_passphrase, c.with_passphrase);
        EXPECT_TRUE(header->has_logins);
        EXPECT_EQ(after != first, c.resealed);
        // If the first copy was made at 1800000000 and the second visit runs at 1800003600, a new
        // seal shows the later time and an untouched copy the earlier one.
        EXPECT_EQ(header->created, c.resealed ? unix_time : unix_time - 3600);
        auto key = core::read_host_cache_key_record(
            core::host_cache_item_name(state->phone.link_identity->public_key).substr(6), record);
        // No passphrase is given here, so a protected copy must refuse to open even with the right
        // key. Success would mean that the end of the visit had dropped the passphrase.
        auto items = core::unseal_host_cache(after, *key, std::nullopt, unix_time);
        EXPECT_EQ(items.has_value(), !c.with_passphrase) << "a copy with a passphrase opens only with it";
        toasts();
    }
}

TEST_F(LocalCopy, APassphraseCopyOpensOnlyWithItsPassphrase) {
    open_visit();
    auto record = enable(kPassphrase);
    reset_after_session(*state);

    open_visit();
    state->visit.items.bookmarks.clear();
    // Scripts from before are taken away, so the one found below was caused by the key's arrival.
    new_ui_scripts();
    push_key(record);
    auto scripts = new_ui_scripts();
    // A copy that needs its passphrase makes the shell open this panel to ask for it.
    EXPECT_NE(std::ranges::find(scripts, "orva.open(\"hood\")"), scripts.end());
    EXPECT_TRUE(state->visit.items.bookmarks.empty());

    message("cache-pass", "");  // nothing typed changes nothing
    message("cache-pass", "the wrong passphrase");
    // Two messages were sent but one toast came, which shows that the empty one was passed over in
    // silence.
    EXPECT_EQ(toasts(), std::vector<std::string>{kWrongPassphrase});
    // A wrong passphrase can be tried again, so it must not count as a damaged copy and delete the
    // file.
    EXPECT_TRUE(copy_on_disk());
    EXPECT_EQ(ui_state()["cache"]["needPass"], true);
    EXPECT_TRUE(state->visit.items.bookmarks.empty());

    message("cache-pass", kPassphrase);
    EXPECT_TRUE(toasts().empty());
    EXPECT_EQ(state->visit.items.bookmarks.size(), 1u);
    auto cache = ui_state()["cache"];
    EXPECT_EQ(cache["needPass"], false);
    // The count is of items taken from the copy: here the bookmarks alone.
    EXPECT_EQ(cache["applied"], 1);
    // Once it is open, another passphrase is not taken.
    message("cache-pass", "the wrong passphrase");
    EXPECT_TRUE(toasts().empty());
}

TEST_F(LocalCopy, ItemsThePhoneAlreadySentAreNotReplacedByTheCopy) {
    open_visit();
    state->visit.items.history.on = true;
    state->visit.items.history.visits.push_back({core::SecretString("https://a.example/"), core::SecretString("A"),
                                                 1'700'000'000});
    state->visit.items.id(WalletItem::History) = 20;
    auto record = enable("");
    reset_after_session(*state);

    open_visit();
    auto fresher = core::encode_bookmarks({{core::SecretString("Fresh"),
                                            core::SecretString("https://fresh.example/")}});
    // The order matters: the phone's own bookmarks come before the key opens the copy, so the
    // older ones in the copy must give way to them.
    push_item("wallet/bookmarks", *fresher, kBookmarksId, 1);
    push_key(record);
    ASSERT_EQ(state->visit.items.bookmarks.size(), 1u);
    EXPECT_EQ(state->visit.items.bookmarks[0].title.view(), "Fresh");
    EXPECT_EQ(state->visit.items.history.visits.size(), 1u);
    // The copy holds bookmarks and history, but just the history was still to come from the phone,
    // so one item is applied and not two.
    EXPECT_EQ(ui_state()["cache"]["applied"], 1);
}

TEST_F(LocalCopy, ACopyThatCannotBeUsedIsDeletedWithTheReason) {
    struct Case {
        const char* name;
        // Changes the opened file, the key record the phone will push, or neither; `later` then
        // moves the clock.
        std::function<void(core::Bytes& plaintext, core::Bytes& record)> spoil;
        std::uint64_t later = 0;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"damaged", [](core::Bytes& plain, core::Bytes&) { plain.back() ^= 1; }, 0,
         "the copy on this computer was changed"},
        {"sealed under an older key",
         [this](core::Bytes&, core::Bytes& record) {
             // The phone now holds a newer key than the one the file was sealed with. The copy
             // cannot tell this from damage, so both cases give the same reason.
             record =
                 core::to_plain(core::new_host_cache_key(state->phone.link_identity->public_key, unix_time).record);
         },
         0, "the copy on this computer was changed"},
        {"expired", [](core::Bytes&, core::Bytes&) {}, 7 * 24 * 3600, "the copy on this computer has expired"},
        {"cut short", [](core::Bytes& plain, core::Bytes&) { plain.resize(20); }, 0, "malformed input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_visit();
        auto record = enable("");
        reset_after_session(*state);
        auto plain = written_copy();
        c.spoil(plain, record);
        write_copy(plain);
        // For the expired case this lands exactly on the expiry second, 604800 after the copy was
        // made, so a copy already counts as expired at that moment and not one second later.
        unix_time += c.later;

        open_visit();
        // Emptied so that the check below proves that nothing from the rejected copy got into the
        // visit.
        state->visit.items.bookmarks.clear();
        push_key(record);
        auto shown = toasts();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0],
                  "The copy on this computer could not be used and was deleted (" + std::string(c.reason) + ").");
        EXPECT_FALSE(copy_on_disk());
        EXPECT_FALSE(state->local_copy.host_cache);
        // The key goes along with the file; keeping it would let the end of the visit seal a new
        // copy.
        EXPECT_FALSE(state->local_copy.local_copy_key);
        EXPECT_TRUE(state->visit.items.bookmarks.empty());
        reset_after_session(*state);
        EXPECT_FALSE(copy_on_disk()) << "the end of the visit brings nothing back";
    }
}

TEST_F(LocalCopy, StartUpKeepsOnlyASoundFreshCopyOfARememberedPhone) {
    open_visit();
    enable("");
    reset_after_session(*state);
    auto sound = written_copy();
    // The sealed bytes are kept so that every case starts from the same file, even after a case
    // before it had the file deleted.
    auto sealed = read_file_bytes(data / "cache.bin");

    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool remembered;
        bool kept;
    };
    // The reasons to drop a copy at start are tried one by one: no remembered phone, too old, not
    // openable by this user's protector, and opened but not a copy inside.
    const std::vector<Case> cases = {
        {"sound", [] {}, true, true},
        {"no remembered phone", [] {}, false, false},
        {"expired", [this] { unix_time += 7 * 24 * 3600; }, true, false},
        {"sealed for another user", [this] { protector->key = core::Key32(std::array<std::uint8_t, 32>{9}); }, true,
         false},
        {"not a copy", [this] { write_copy(core::to_bytes("ORHC1 but nothing more than this")); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may change the protector's key or the clock, so both are saved here and put back
        // at the end of the round.
        auto saved_key = protector->key;
        auto saved_time = unix_time;
        write_file_bytes(data / "cache.bin", sealed);
        // A temporary file left beside the copy may hold the same data, so a wipe has to take it
        // too.
        write_file_bytes(data / "cache.tmp", core::to_bytes("left over"));
        c.prepare();
        // With the field emptied, a value found afterwards can come only from the load.
        state->local_copy.host_cache.reset();
        state->phone.remember_pairing = c.remembered;
        load_host_cache_at_start(*state);
        EXPECT_EQ(state->local_copy.host_cache.has_value(), c.kept);
        EXPECT_EQ(copy_on_disk(), c.kept);
        if (!c.kept) {
            EXPECT_FALSE(std::filesystem::exists(data / "cache.tmp"));
        }
        protector->key = saved_key;
        unix_time = saved_time;
    }
    // Without a data folder nothing is read and nothing is wiped.
    write_file_bytes(data / "cache.bin", sealed);
    state->local_copy.path.reset();
    state->local_copy.host_cache.reset();
    load_host_cache_at_start(*state);
    EXPECT_FALSE(state->local_copy.host_cache);
    EXPECT_TRUE(copy_on_disk());
}

TEST_F(LocalCopy, TheRememberedPhoneOpensTheStoresWithItsCopy) {
    open_visit();
    enable("");
    reset_after_session(*state);
    auto pairing = data / "pairing.bin";
    // save_pairing_file gives back something that tests true when it fails, so false means the
    // file was written.
    ASSERT_FALSE(save_pairing_file(*protector, pairing, *state->phone.link_identity,
                                   core::ByteView(*state->phone.pinned_phone_key), ""));

    start();
    // The path and the clock are set again because start() begins a new shell; the files in the
    // data folder are what carries over.
    state->local_copy.path = data / "cache.bin";
    state->local_copy.unix_clock = [this] { return unix_time; };
    open_visit_stores(*state, protector, pairing, std::nullopt);
    ASSERT_TRUE(state->local_copy.host_cache);
    // The clock has not moved since the copy was made, so its creation date must equal the current
    // time; this shows that the header came from the file on disk.
    EXPECT_EQ(state->local_copy.host_cache->created, unix_time);

    // Without the pairing file the copy goes at start.
    std::filesystem::remove(pairing);
    start();
    state->local_copy.path = data / "cache.bin";
    open_visit_stores(*state, protector, pairing, std::nullopt);
    EXPECT_FALSE(state->local_copy.host_cache);
    EXPECT_FALSE(copy_on_disk());
}

TEST_F(LocalCopy, ThePhoneRevokingTheKeyWipesTheCopy) {
    open_visit();
    auto record = enable("");
    reset_after_session(*state);

    // The key item goes while the visit runs.
    open_visit();
    push_key(record);
    // Item 78 is not the key item. The shell has to compare the id and not take just any deletion
    // for a revocation.
    on_session_event(*state, ev::ItemGone{kKeyItemId + 1});
    EXPECT_TRUE(copy_on_disk()) << "another item went";
    on_session_event(*state, ev::ItemGone{kKeyItemId});
    EXPECT_EQ(toasts(), std::vector<std::string>{kRevoked});
    EXPECT_FALSE(copy_on_disk());
    EXPECT_FALSE(state->local_copy.host_cache);
    EXPECT_FALSE(state->local_copy.local_copy_key);
    reset_after_session(*state);

    // The key item no longer comes with the pushes.
    open_visit();
    enable("");
    reset_after_session(*state);
    open_visit();
    // The visit goes back to the state where items are still arriving, so the end of the pushes
    // below is handled as the first one.
    state->visit.wallet_ready = false;
    // The phone has finished sending and no key item was among the items, which counts as a
    // revocation as much as an explicit deletion does.
    on_session_event(*state, ev::ClassDone{255, {}});
    EXPECT_FALSE(copy_on_disk());
    auto shown = toasts();
    // Other messages may come with the end of the pushes, so this one is searched for and not
    // compared with the whole list.
    EXPECT_NE(std::ranges::find(shown, kRevoked), shown.end());
}

TEST_F(LocalCopy, AGuestVisitOrAnotherComputersKeyLeavesTheCopy) {
    open_visit();
    auto record = enable("");
    reset_after_session(*state);
    auto before = written_copy();

    open_visit();
    state->visit.guest_until = now;
    // The record is a good one, but the name is not this computer's, so the key must not be taken
    // up.
    push_item("cache/" + std::string(32, 'a'), record, 90, 0);
    EXPECT_FALSE(state->local_copy.local_copy_key);
    EXPECT_FALSE(state->visit.items.id(WalletItem::HostCacheKey));
    // In an ordinary visit, pushes that end without the key item wipe the copy. A guest's phone
    // was never asked to keep it, so here it must stay.
    on_session_event(*state, ev::ClassDone{255, {}});
    reset_after_session(*state);
    // The written bytes are compared, so even a new seal over the same items would be noticed.
    EXPECT_EQ(written_copy(), before);
    EXPECT_TRUE(state->local_copy.host_cache);
}

TEST_F(LocalCopy, WipingForgetsTheCopyAndAsksThePhoneToForgetItsKey) {
    // Without a session the file goes; the phone keeps the key item until a later deletion.
    open_visit();
    auto record = enable("");
    reset_after_session(*state);
    message("cache-wipe");
    EXPECT_EQ(toasts(), std::vector<std::string>{kWiped});
    EXPECT_FALSE(copy_on_disk());
    EXPECT_EQ(ui_state()["cache"]["on"], false);

    // In a visit the deletion of the key item is recorded for the phone.
    open_visit();
    enable("");
    // The count from before the wipe lets the check below single out the one entry that the wipe
    // adds.
    auto outbox_before = state->visit.outbox->journal.entries.size();
    message("cache-wipe");
    EXPECT_EQ(toasts(), std::vector<std::string>{kWiped});
    EXPECT_FALSE(copy_on_disk());
    EXPECT_FALSE(state->local_copy.local_copy_key);
    // The id is forgotten as well, so a later enable asks for a new item and does not write to the
    // deleted one.
    EXPECT_FALSE(state->visit.items.id(WalletItem::HostCacheKey));
    ASSERT_EQ(state->visit.outbox->journal.entries.size(), outbox_before + 1);
    // The entries are ordered by key, so the last is the newest: the deletion of item 77.
    const auto& entry = state->visit.outbox->journal.entries.rbegin()->second;
    EXPECT_TRUE(entry.is_delete);
    EXPECT_EQ(entry.item_id, kKeyItemId);
    // The end of the visit brings nothing back.
    reset_after_session(*state);
    EXPECT_FALSE(copy_on_disk());
}

TEST_F(LocalCopy, ForgettingOrNotRememberingThePhoneWipesTheCopy) {
    for (const char* command : {"remember", "forget-phone"}) {
        SCOPED_TRACE(command);
        // The commands undo these settings, so they are put back before each round; without them
        // enable would be refused.
        state->phone.remember_pairing = true;
        state->phone.pinned_phone_key = core::PublicKey32{5};
        open_visit();
        enable("");
        reset_after_session(*state);
        ASSERT_TRUE(copy_on_disk());
        // No visit is running at this point, so the wipe has to work without a session to the
        // phone.
        message(command, "0");
        EXPECT_FALSE(copy_on_disk());
        EXPECT_FALSE(std::filesystem::exists(data / "cache.tmp"));
        EXPECT_FALSE(state->local_copy.host_cache);
        toasts();
    }
}

TEST_F(LocalCopy, ARefreshKeepsOnlyItemsThePhoneKnows) {
    open_visit();
    // The bookmark itself stays in the visit and just its id is gone, as with an item the phone
    // has not yet confirmed.
    state->visit.items.id(WalletItem::Bookmarks).reset();
    auto record = enable("");
    auto key = *core::read_host_cache_key_record(writer.puts[0].name.substr(6), record);
    auto items = core::unseal_host_cache(written_copy(), key, std::nullopt, unix_time);
    ASSERT_TRUE(items);
    // Without an id a later visit could not match the item to the phone's own. An empty list is
    // still a valid copy, so the unsealing must succeed.
    EXPECT_TRUE(items->empty()) << "an item without an id stays out, and the copy is still saved";
}

}  // namespace
}  // namespace orva::desktop::test
