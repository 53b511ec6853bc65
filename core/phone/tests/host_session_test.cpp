// ctest-labels: threads
#include "phone/host_session.hpp"

#include <gtest/gtest.h>

#include "phone/item_scope.hpp"
#include "wallet/hostcache.hpp"
#include "link/passkey_records.hpp"
#include "phone/phone_items.hpp"
#include "support/host_fixture.hpp"
#include "base/text.hpp"

using namespace orva::core;
using namespace orva::test;

namespace {

// Fills each byte from its index as (i * 7 + seed) % 251, so a run repeats every 251 bytes and a
// shifted or reordered chunk would not compare equal. With seed 0 the bytes start 0, 7, 14, and
// index 36 wraps to 1 (252 % 251).
Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
    return out;
}

// Builds the greeting a computer should print first: the first two bytes of the wallet's public
// key in hex, then L=0. A computer that already has applied changes gets another L, so the
// reconnect test spells its line out instead of calling this.
std::string connected_line(bool guest = false) {
    auto key = wallet_x25519_public(fixture_wallet_key());
    return "Connected " + hex_lower(ByteView(key).first(2)) + " L=0 guest=" + (guest ? "1" : "0");
}

// Each row is id, class, name and data. The rows cover classes 0, 1, 2 and 5 in rising order, and
// the ids and sizes are repeated in kPushLines and in the range cases, so a change here has to be
// carried over there.
const std::vector<FixtureItem> kWallet = {
    {7, 0, "wallet/session", text_bytes("hello")},
    {9, 1, "wallet/bookmarks", text_bytes("bm")},
    {11, 2, "wallet/notes", pattern(40'000)},
    {12, 5, "briefcase/a", pattern(3000)},
};

// The push expected for kWallet, class by class. Pushed items carry req=0 because no request asked
// for them, and ClassDone 255 closes the whole push. The class 5 item is listed with its size
// while its bytes stay behind, which is why the range cases ask for them separately.
const std::vector<std::string> kPushLines = {"ItemArrived wallet/session \"hello\" req=0 id=7 class=0",
                                             "ClassDone 0",
                                             "ItemArrived wallet/bookmarks \"bm\" req=0 id=9 class=1",
                                             "ClassDone 1",
                                             "ItemArrived wallet/notes 40000 bytes req=0 id=11 class=2",
                                             "ClassDone 2",
                                             "ItemListed briefcase/a size=3000 id=12 class=5",
                                             "ClassDone 5",
                                             "ClassDone 255"};

// One row of the end-to-end table: a wallet, something to do once the push is over, and the lines
// that should follow.
struct Case {
    std::string name;
    std::vector<FixtureItem> items;
    /// Run once the push is done (after ClassDone 255); the lines it expects follow the push.
    std::function<void(Computer&, CarryOnServiceState&)> act;
    // The last entry is the line that ends the session. Those before it are answers, and the test
    // reads that many before it closes.
    std::vector<std::string> after_push;
    // Skips the case over the pipe, and also stops the test from closing the session itself, since
    // these cases are ended from the phone's side.
    bool network_only = false;
    // Copied to the fixture owner. In the tests below 0 gets the computer denied, 1 lets it in, 2
    // also puts it on the trusted list and 3 makes it a guest.
    int approval = 1;
};

// Builds the table afresh on each call, so an index means the same row in the test body and in the
// name generator. The actions outlive this function: those written with [&] must not use its
// locals, or they would hold dangling references.
std::vector<Case> cases() {
    std::vector<Case> all;
    auto nothing = [](Computer&, CarryOnServiceState&) {};
    all.push_back({"ClosedWhenDone", kWallet, nothing, {"Ended 0"}});
    all.push_back({"EmptyWallet", {}, nothing, {"Ended 0"}});
    all.push_back({"ItemRequestAnswered",
                   kWallet,
                   [&](Computer& c, auto&) { request_item(*c.session, 7); },
                   {"ItemArrived wallet/session \"hello\" req=1 id=7 class=0", "Ended 0"}});
    all.push_back({"ItemRequestRefused",
                   kWallet,
                   [&](Computer& c, auto&) { request_item(*c.session, 99); },
                   {"RequestFailed 1 code=1", "Ended 0"}});
    // Reads the last bytes of the 3000-byte item: 2996 + 4 = 3000, exactly its size, so the range
    // is still valid.
    all.push_back({"RangeAnswered",
                   kWallet,
                   [&](Computer& c, auto&) { request_range(*c.session, 12, 2996, 4); },
                   {"RangeArrived 4 bytes off=2996 req=1 id=12", "Ended 0"}});
    // One byte further than the case above: 2997 + 4 = 3001 exceeds 3000, and the whole request
    // fails with code 7 instead of returning the three bytes that exist.
    all.push_back({"RangePastTheEnd",
                   kWallet,
                   [&](Computer& c, auto&) { request_range(*c.session, 12, 2997, 4); },
                   {"RequestFailed 1 code=7", "Ended 0"}});
    // Two journal entries sent back to back. They are numbered 1 and 2 in the order recorded, and
    // the acknowledgements must come back in that order. The return values are dropped because the
    // acknowledgements prove the outcome.
    all.push_back({"JournalPutAndDeleteApplied",
                   kWallet,
                   [&](Computer& c, auto&) {
                       (void)record_put(*c.session, 9, 1, "wallet/bookmarks", text_bytes("new"));
                       (void)record_delete(*c.session, 7);
                   },
                   {"EntryAcked 1 id=9", "EntryAcked 2 id=7", "Ended 0"}});
    // Sends a change sealed to the wallet's public key instead of recording it in the session's
    // journal. The answer repeats the caller's number 77 and names item 9, the bookmarks item.
    all.push_back({"EggApplied",
                   kWallet,
                   [&](Computer& c, auto&) {
                       JournalEntry entry{SecretString("wallet/bookmarks"), SecretBytes{'e', 'g', 'g'}, 5, 9, false, 1};
                       auto egg = seal_entry_as_egg(entry, wallet_x25519_public(fixture_wallet_key()), c.device, 3600,
                                                    unix_time_now());
                       post_deliver_egg(*c.session, *egg, 77);
                   },
                   {"EggAnswered 77 id=9 status=0", "Ended 0"}});
    all.push_back({"StepUpApproved",
                   kWallet,
                   [&](Computer& c, auto&) { request_step_up(*c.session, "bank.example"); },
                   {"StepUpAnswered 1 yes", "Ended 0"}});
    all.push_back({"PasskeyCreated",
                   kWallet,
                   [&](Computer& c, auto&) { request_passkey(*c.session, create_request()); },
                   {"PasskeyAnswered 1 status=0 kind=1", "Ended 0"}});
    // Turns the creation request into a sign-in by switching the kind and emptying the name and
    // user fields. kWallet holds no passkey, so the answer has status=2, and kind=2 where creation
    // gave kind=1.
    all.push_back({"SignInWithoutPasskey",
                   kWallet,
                   [&](Computer& c, auto&) {
                       auto request = create_request();
                       request.kind = passkey_kind::kGet;
                       request.rp_name.clear();
                       request.user_handle.clear();
                       request.user_name.clear();
                       request.display_name.clear();
                       request_passkey(*c.session, request);
                   },
                   {"PasskeyAnswered 1 status=2 kind=2", "Ended 0"}});
    all.push_back({"EndedOnThePhone",
                   kWallet,
                   [](Computer&, CarryOnServiceState& s) { end_computer_session(s); },
                   {"Ended 4"},
                   true});
    // Dropping the link gives the computer no Ended line. It reports LinkLost, unlike the case
    // above, where the phone ends the session with Ended 4.
    all.push_back({"DroppedOnThePhone",
                   kWallet,
                   [](Computer&, CarryOnServiceState& s) { drop_computer_link(s); },
                   {"LinkLost I/O failure (network or storage)"},
                   true});
    return all;
}

// The parameter is a transport and an index into cases().
class EndToEnd : public ::testing::TestWithParam<std::tuple<Over, std::size_t>> {};

// Plays one case against a running service and compares the computer's entire transcript, so an
// extra, missing or reordered line fails the test.
TEST_P(EndToEnd, AgainstTheService) {
    auto [over, index] = GetParam();
    Case c = cases()[index];
    if (c.network_only && over == Over::Pipe) GTEST_SKIP() << "the pipe session has no network slot";
    auto service = start_fixture_service(fixture_vault(c.items));
    ASSERT_TRUE(service);
    Owner owner(service);
    owner.approval = c.approval;
    Computer computer;
    ASSERT_TRUE(computer.start(*service, over));
    // The action must wait for the end of the push, otherwise its answers could mix with pushed
    // lines and the order would not be fixed.
    ASSERT_TRUE(computer.until("ClassDone 255")) << ::testing::PrintToString(computer.seen);
    c.act(computer, *service);
    // Reads one line per expected answer before closing. JournalPutAndDeleteApplied has three
    // entries, so two acknowledgements are read; a case with just an ending reads nothing here.
    for (std::size_t i = 0; i + 1 < c.after_push.size(); ++i) computer.next();
    if (!c.network_only) close_when_done(*computer.session);
    auto seen = computer.finish();

    std::vector<std::string> expected{connected_line()};
    // The in-process computer is also pushed the phone's own items.
    if (over == Over::Pipe) expected.push_back("ItemArrived phone/stats 23 bytes req=0 id=1 class=0");
    // With an empty wallet the pipe still has phone/stats in class 0, so that class gets its own
    // ClassDone. Over TCP nothing is pushed and ClassDone 255 follows the greeting directly. For
    // kWallet, kPushLines already has the class 0 line.
    if (c.items.empty() && over == Over::Pipe) expected.push_back("ClassDone 0");
    if (!c.items.empty()) {
        expected.insert(expected.end(), kPushLines.begin(), kPushLines.end());
    } else {
        expected.push_back("ClassDone 255");
    }
    expected.insert(expected.end(), c.after_push.begin(), c.after_push.end());
    EXPECT_EQ(seen, expected);
    ASSERT_TRUE(owner.wait_for("\"type\":\"ended\""));
}

// Crosses both transports with every index, so a row added to cases() is picked up without a
// change here.
INSTANTIATE_TEST_SUITE_P(Table, EndToEnd,
                         ::testing::Combine(::testing::Values(Over::Pipe, Over::Tcp),
                                            ::testing::Range<std::size_t>(0, cases().size())),
                         [](const auto& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores, so case names must keep to that. The first row over
                             // the pipe becomes ClosedWhenDoneOverPipe.
                             return cases()[std::get<1>(info.param)].name +
                                    (std::get<0>(info.param) == Over::Pipe ? "OverPipe" : "OverTcp");
                         });

// Runs a pipe and a TCP session on one service at once. A put from the remote one must be
// acknowledged there, show up in the local one as an unrequested item (req=0), and be stored in
// the wallet.
TEST(EndToEnd, AppliedChangesReachTheWalletAndOtherSessions) {
    auto service = start_fixture_service(fixture_vault(kWallet));
    Owner owner(service);
    Computer local;
    ASSERT_TRUE(local.start(*service, Over::Pipe));
    ASSERT_TRUE(local.until("ClassDone 255"));
    Computer remote;
    ASSERT_TRUE(remote.start(*service, Over::Tcp));
    ASSERT_TRUE(remote.until("ClassDone 255"));

    ASSERT_TRUE(record_put(*remote.session, 9, 1, "wallet/bookmarks", text_bytes("changed")));
    ASSERT_TRUE(remote.until("EntryAcked 1 id=9"));
    EXPECT_TRUE(local.until("ItemArrived wallet/bookmarks \"changed\" req=0 id=9 class=1"));
    {
        // The running service shares this wallet, so it is read under the mutex. The inner block
        // releases the lock before the sessions are closed, so a session that needs the wallet
        // while ending is not held up.
        std::lock_guard lock(service->context->wallet_mutex);
        auto item = vault_read(service->context->wallet, fixture_wallet_key(), 9);
        ASSERT_TRUE(item);
        EXPECT_EQ(as_text(item->data), "changed");
    }
    close_when_done(*remote.session);
    close_when_done(*local.session);
    EXPECT_EQ(remote.finish().back(), "Ended 0");
    EXPECT_EQ(local.finish().back(), "Ended 0");
}

// Checks that L in the greeting is the number of the last change applied for this computer: after
// one acknowledged put, the second connection sees L=1.
TEST(EndToEnd, ReconnectingComputerIsToldTheSequenceApplied) {
    auto service = start_fixture_service(fixture_vault(kWallet));
    Owner owner(service);
    Computer first;
    ASSERT_TRUE(first.start(*service, Over::Tcp));
    // The name is not in kWallet and the id is 0, so the awaited line gives the sequence number
    // without an id.
    ASSERT_TRUE(record_put(*first.session, 0, 1, "wallet/display", text_bytes("d")));
    ASSERT_TRUE(first.until("EntryAcked 1"));
    close_when_done(*first.session);
    ASSERT_EQ(first.finish().back(), "Ended 0");

    Computer again;
    // Identity and device are both carried over, so the service meets the same computer again. A
    // default Computer would be greeted with L=0.
    again.identity = std::move(first.identity);
    again.device = std::move(first.device);
    ASSERT_TRUE(again.start(*service, Over::Tcp));
    EXPECT_EQ(again.next(),
              "Connected " + hex_lower(ByteView(wallet_x25519_public(fixture_wallet_key())).first(2)) + " L=1 guest=0");
    close_when_done(*again.session);
    EXPECT_EQ(again.finish().back(), "Ended 0");
}

// Scope: which items each kind of session is pushed, may fetch, and may change.
enum class Kind { Pipe, Network, Guest };

// An expected row of the scope table. Each flag covers pushing, fetching and changing alike for
// that kind of session.
struct ScopeRow {
    std::string name;
    std::uint8_t item_class;
    bool pipe, network, guest;
};

// Tries every row under each kind of session in three ways: whether it was pushed, whether a
// request for it is answered, and whether a put to it is acknowledged. All three must agree with
// the row's flag.
TEST(Scope, EachKindOfSessionSeesAndChangesOnlyItsItems) {
    // This computer is never started; it lends its key to the ones that are.
    Computer probe;  // its link key names the own host-cache item
    std::string own_cache = host_cache_item_name(probe.identity.public_key);
    std::vector<ScopeRow> rows = {
        {"wallet/session", 0, true, true, true},
        {"wallet/bookmarks", 1, true, true, true},
        {"wallet/notes", 2, true, true, false},
        {"phone/thing", 0, true, false, false},
        {"cache/00000000000000000000000000000000", 0, true, false, false},
        {own_cache, 0, true, true, false},
    };
    std::vector<FixtureItem> items;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Ids follow row order from 20, so row 0 is item 20 and row 5 is item 25. The requests and
        // puts below rely on the same sum.
        items.push_back({std::uint32_t(20 + i), rows[i].item_class, rows[i].name, text_bytes("x")});
    }
    for (Kind kind : {Kind::Pipe, Kind::Network, Kind::Guest}) {
        auto allowed = [&](const ScopeRow& row) {
            return kind == Kind::Pipe ? row.pipe : kind == Kind::Network ? row.network : row.guest;
        };
        auto label = [&](const ScopeRow& row, std::string_view op) {
            return std::string(kind == Kind::Pipe      ? "pipe "
                               : kind == Kind::Network ? "network "
                                                       : "guest ") +
                   row.name + " " + std::string(op);
        };
        // Each kind gets a new service and wallet, so the puts made under one kind cannot affect
        // what the next one is pushed.
        auto service = start_fixture_service(fixture_vault(items));
        Owner owner(service);
        owner.approval = kind == Kind::Guest ? 3 : 1;
        Over over = kind == Kind::Pipe ? Over::Pipe : Over::Tcp;

        // Push and fetch.
        Computer computer;
        // The keys are copied, not moved, because every later writer needs them too. With another
        // key, own_cache would no longer be this computer's item and its row would fail.
        computer.identity = LinkIdentity{probe.identity.private_key, probe.identity.public_key};
        ASSERT_TRUE(computer.start(*service, over));
        ASSERT_TRUE(computer.until("ClassDone 255"));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::string pushed = "ItemArrived " + rows[i].name + " \"x\" req=0";
            bool was_pushed = std::find_if(computer.seen.begin(), computer.seen.end(), [&](const std::string& s) {
                                  return s.starts_with(pushed);
                              }) != computer.seen.end();
            EXPECT_EQ(was_pushed, allowed(rows[i])) << label(rows[i], "push");
            std::uint32_t request = request_item(*computer.session, std::uint32_t(20 + i));
            // One line is read for each request, refused or not, which keeps answers paired with
            // requests. The request number in the prefix tells this answer from the earlier push,
            // which had req=0.
            std::string line = computer.next();
            std::string answered = "ItemArrived " + rows[i].name + " \"x\" req=" + std::to_string(request);
            EXPECT_EQ(line.starts_with(answered), allowed(rows[i])) << label(rows[i], "get") << ": " << line;
        }
        close_when_done(*computer.session);
        ASSERT_EQ(computer.finish().back(), "Ended 0");

        // Change: a change outside the scope ends the session.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // A new session per row, because a refused put ends the one it was sent on. Each
            // writer takes the probe's key but keeps its own device, and its first put is expected
            // to be acknowledged as 1.
            Computer writer;
            writer.identity = LinkIdentity{probe.identity.private_key, probe.identity.public_key};
            ASSERT_TRUE(writer.start(*service, over));
            ASSERT_TRUE(writer.until("ClassDone 255"));
            ASSERT_TRUE(record_put(*writer.session, std::uint32_t(20 + i), rows[i].item_class, rows[i].name,
                                   text_bytes("y")));
            std::string line = writer.next();
            EXPECT_EQ(line.starts_with("EntryAcked 1"), allowed(rows[i])) << label(rows[i], "put") << ": " << line;
            close_when_done(*writer.session);
            // The ending is not checked, since it differs between a writer that closed normally
            // and one cut off for its put.
            writer.finish();
        }
    }
}

// The test never closes the session, so the deadline is what has to end it, reported as Ended 6.
// Afterwards the stored state must list no browser.
TEST(Guest, IsToldItIsAGuestAndEndsAtItsDeadline) {
    auto timers = fixture_timers();
    // Short enough for the test to sit through the whole guest session.
    timers.guest_length = 300ms;
    auto service = start_fixture_service(fixture_vault(kWallet), timers);
    Owner owner(service);
    owner.approval = 3;
    Computer guest;
    ASSERT_TRUE(guest.start(*service, Over::Tcp));
    EXPECT_EQ(guest.next(), connected_line(true));
    auto seen = guest.finish();
    EXPECT_EQ(seen.back(), "Ended 6");
    ASSERT_TRUE(owner.wait_for("\"type\":\"ended\""));
    EXPECT_EQ(owner.count("\"guest\":true"), 1u);
    std::lock_guard lock(service->context->wallet_mutex);
    auto state = load_host_state(service->context->wallet, fixture_wallet_key());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->browsers.empty());  // a guest's browser is forgotten
}

// Three denials in a row must raise one lockout alert. A fourth computer is then turned away with
// Ended 5 rather than the Ended 1 of a denial, and the owner is not asked about it: the approve
// count stays at 3.
TEST(Approval, ThreeDenialsLockOutNewComputersButNotThePipe) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    owner.approval = 0;
    for (int i = 0; i < 3; ++i) {
        Computer denied;
        ASSERT_TRUE(denied.start(*service, Over::Tcp));
        EXPECT_EQ(denied.finish().back(), "Ended 1");
        ASSERT_TRUE(owner.wait_for("\"type\":\"ended\""));
    }
    ASSERT_TRUE(owner.wait_for("{\"type\":\"alert\",\"kind\":\"lockout\",\"minutes\":10}"));
    Computer refused;
    ASSERT_TRUE(refused.start(*service, Over::Tcp));
    EXPECT_EQ(refused.finish().back(), "Ended 5");
    ASSERT_TRUE(owner.wait_for("\"kind\":\"refused\""));
    ASSERT_TRUE(owner.wait_for("too many attempts"));
    EXPECT_EQ(owner.count("\"type\":\"approve\""), 3u);
    EXPECT_EQ(owner.count("\"kind\":\"lockout\""), 1u);
    {
        std::lock_guard lock(service->context->wallet_mutex);
        auto state = load_host_state(service->context->wallet, fixture_wallet_key());
        ASSERT_TRUE(state);
        std::vector<SessionOutcome> outcomes;
        // The history keeps attempts in the order they happened, the refused one included, while
        // the session counter stays at 0 because none of them was let in.
        for (const auto& entry : state->history) outcomes.push_back(entry.outcome);
        EXPECT_EQ(outcomes, (std::vector{SessionOutcome::Denied, SessionOutcome::Denied, SessionOutcome::Denied,
                                         SessionOutcome::Refused}));
        EXPECT_EQ(read_stats(service->context->wallet, fixture_wallet_key()).sessions, 0u);
    }

    // The owner would still deny (approval is 0) and the lockout is in force, yet the pipe session
    // is greeted, so neither applies to it.
    Computer local;
    ASSERT_TRUE(local.start(*service, Over::Pipe));
    EXPECT_EQ(local.next(), connected_line());
}

// Approval 2 puts the computer on the trusted list under its key's fingerprint. Revoking that
// fingerprint must end the live session, announce an empty list and clear the stored one.
TEST(Approval, TrustedComputerIsRevokedOnThePhone) {
    auto service = start_fixture_service(fixture_vault({}));
    Owner owner(service);
    owner.approval = 2;
    Computer computer;
    ASSERT_TRUE(computer.start(*service, Over::Tcp));
    ASSERT_TRUE(computer.until("ClassDone 255"));
    std::string fingerprint = link_fingerprint(computer.identity.public_key);
    ASSERT_TRUE(owner.wait_for("{\"type\":\"trusted\",\"list\":[\"" + fingerprint + "\"]}"));

    // A fingerprint that is not on the list returns false.
    EXPECT_FALSE(revoke_trusted_computer(*service, "0000 0000 0000"));
    EXPECT_TRUE(revoke_trusted_computer(*service, fingerprint));
    EXPECT_EQ(computer.finish().back(), "Ended 4");  // the revoked computer's session is ended
    ASSERT_TRUE(owner.wait_for("{\"type\":\"trusted\",\"list\":[]}"));
    // Checks the stored state as well as the announcement, since the trusted list has to be gone
    // from the wallet too.
    std::lock_guard lock(service->context->wallet_mutex);
    auto state = load_host_state(service->context->wallet, fixture_wallet_key());
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->trusted.empty());
}

}  // namespace
