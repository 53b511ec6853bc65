// ctest-labels: threads
#include "commands/privacy_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/lifecycle.hpp"
#include "app/page_protection.hpp"
#include "privacy/proxy.hpp"
#include "privacy/relay_route.hpp"
#include "support/wallet_fixture.hpp"
#include "visit/wallet_items.hpp"

namespace orva::desktop::test {
namespace {

const std::string kHop1 = "https://one.example";
const std::string kHop2 = "https://two.example:8443";
const std::string kToken1 = "token-of-hop-one-1234";
// Exactly 16 characters, the shortest token accepted, with the signs / + and = among them. It
// shows that the field separator | is the only sign the message splits on here.
const std::string kToken2 = "token/of+hop=two";
// The full form of the message: first address, its token, second address, its token, and 1 for on.
// The first address has spaces, capitals and a closing slash on purpose; the tests expect it back
// as kHop1. It is built from the constants above, so it has to stay below them.
const std::string kFiveParts = " https://One.EXAMPLE/ |" + kToken1 + "|" + kHop2 + "|" + kToken2 + "|1";

/// The engine's side of the protections, recording what the switches hand it.
struct RecordingBackend : ProtectionsBackend {
    std::vector<bool> trackers;
    std::vector<std::optional<std::string>> banners;
    int fingerprinting = 0;
    // When set, the banner call still records its script and then fails with this text, so a test
    // can check both what was handed over and how the failure is reported.
    std::optional<std::string> banner_failure;
    void apply_tracker_blocking(bool on) override { trackers.push_back(on); }
    EngineResult<void> apply_banner_script(const std::optional<std::string>& script) override {
        banners.push_back(script);
        if (banner_failure) return std::unexpected(*banner_failure);
        return {};
    }
    void apply_fingerprinting() override { fingerprinting += 1; }
    void apply_sensitive_sites() override {}
    void end_local_rights() override {}
};

// Sends messages as the page would and looks at three results: the toasts, the route on the proxy
// and the writes meant for the Wallet.
class PrivacyCommands : public WalletShellTest {
protected:
    void SetUp() override {
        WalletShellTest::SetUp();
        // A proxy of its own, never asked to resolve a name: the route is all these tests look at.
        state->privacy.proxy = core::start_doh_proxy({{}, ""}, core::FilterSets{}, state->privacy.local_rule).value();
    }
    // Cuts the route before the base class tears down, while the state and its proxy can still be
    // reached.
    void TearDown() override {
        if (state->privacy.proxy) core::set_relay_route(*state->privacy.proxy, std::nullopt);
        WalletShellTest::TearDown();
    }
    // Sets just the two flags of a live link with a ready Wallet, with no real session behind
    // them. Tests that leave this out run as a visit without the Wallet.
    void open_wallet() {
        state->visit.link_state = LinkState::Live;
        state->visit.wallet_ready = true;
    }
    bool route_set() const { return core::relay_route_is_set(*state->privacy.proxy); }
};

}  // namespace

// Sends each kind of bad message and checks that neither the visit's hops, nor the route, nor the
// Wallet is touched.
TEST_F(PrivacyCommands, RelayTierRefusalsChangeNothing) {
    const std::string missing = "Relay not changed: rejected: enter both hops and their tokens.";
    struct Case {
        std::string argument, toast;
    };
    const std::vector<Case> cases = {
        {"1", missing},
        {"0", missing},
        {kHop1 + "|" + kToken1 + "|" + kHop2 + "|" + kToken2, missing},
        {kFiveParts + "|1", missing},
        {kHop1 + "|short|" + kHop2 + "|" + kToken2 + "|1",
         "Relay not changed: rejected: a relay hop's token is 16 to 256 letters, digits or -._~+/=."},
        {"http://one.example:80|" + kToken1 + "|" + kHop2 + "|" + kToken2 + "|1",
         "Relay not changed: rejected: a relay hop must use https."},
        {kHop1 + "|" + kToken1 + "|https://ONE.example:443|" + kToken2 + "|1",
         "Relay not changed: rejected: the two relay hops must be different servers."},
    };
    // With the Wallet open an accepted change would be written, so the empty list of writes after
    // the loop means something.
    open_wallet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // Throws away toasts from before, so the check below sees only this case's answer.
        toasts();
        message("relay-tier", c.argument);
        EXPECT_EQ(toasts(), std::vector<std::string>{c.toast});
        EXPECT_FALSE(state->visit.hop_settings.has_value());
        EXPECT_FALSE(route_set());
    }
    EXPECT_TRUE(writer.puts.empty());
    // The toast shows the refusal, never a token.
    message("relay-tier", kHop1 + "|" + kToken1 + "|" + kHop1 + "|" + kToken2 + "|1");
    for (const auto& toast : toasts()) EXPECT_EQ(toast.find(kToken1), std::string::npos);
}

TEST_F(PrivacyCommands, RelayTierSetsTheRouteAndSavesIt) {
    open_wallet();
    message("relay-tier", kFiveParts);
    EXPECT_EQ(toasts(),
              std::vector<std::string>{"Relay on: sites see the relay's address, not yours. Saved in your Wallet."});
    EXPECT_TRUE(route_set());
    ASSERT_EQ(writer.puts.size(), 1u);
    EXPECT_EQ(writer.puts[0].name, "wallet/relay");
    EXPECT_EQ(writer.puts[0].item_class, 0);
    auto stored = core::decode_hop_settings(writer.puts[0].payload);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(core::hop_settings_json(*stored),
              R"({"on":true,"first":"https://one.example","second":")" + kHop2 + "\"}");
    auto tier = ui_state()["tier"];
    EXPECT_EQ(tier["on"], true);
    EXPECT_EQ(tier["set"]["first"], kHop1);
    EXPECT_EQ(ui_state_json(*state).find(kToken1), std::string::npos);

    // "0" keeps the hops and switches the route off; the record says so.
    writer.acknowledge(*state, 1, 31);
    message("relay-tier", "0");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Relay off: sites see your address. Saved in your Wallet."});
    EXPECT_FALSE(route_set());
    ASSERT_EQ(writer.puts.size(), 2u);
    EXPECT_EQ(writer.puts[1].item_id, 31u);
    // The hops stay in the record with the flag at 0, which is why a later "1" needs no addresses.
    EXPECT_EQ(core::decode_hop_settings(writer.puts[1].payload)->on, 0);
    EXPECT_EQ(ui_state()["tier"]["set"]["on"], false);
}

// Without the Wallet the route is still set, but nothing is written and the toast says it holds
// for this visit only.
TEST_F(PrivacyCommands, RelayTierWithoutTheWalletHoldsForThisVisit) {
    message("relay-tier", kFiveParts);
    EXPECT_EQ(toasts(), std::vector<std::string>{"Relay on for this visit: sites see the relay's address, not yours."});
    EXPECT_TRUE(route_set());
    EXPECT_TRUE(writer.puts.empty());
    message("relay-tier", "0");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Relay off: sites see your address."});
    EXPECT_FALSE(route_set());
    // A write the phone did not record is for this visit too.
    open_wallet();
    // Takes away the writer's route, so the write fails although the Wallet is open.
    writer.route.reset();
    // The bare "1" is enough here because the visit still holds the hops from the first message;
    // in the refusal test it had none to go back to.
    message("relay-tier", "1");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Relay on for this visit: sites see the relay's address, not yours."});
    EXPECT_TRUE(route_set());
}

// Settings can also arrive as a Wallet item. A readable record sets the route and its item id is
// remembered; an unreadable one is logged and leaves the earlier hops and route in force.
TEST_F(PrivacyCommands, ArrivingSettingsSetTheRouteAndUnreadableOnesChangeNothing) {
    auto settings = core::check_hops_differ(true, core::parse_hop_address(kHop1, kToken1).value(),
                                            core::parse_hop_address(kHop2, kToken2).value());
    auto record = core::encode_hop_settings(*settings).value();
    apply_arrived_item(*state, "wallet/relay", record, 0, 12, 0);
    EXPECT_TRUE(route_set());
    EXPECT_EQ(state->visit.items.id(WalletItem::Relay), 12u);
    ASSERT_TRUE(state->visit.hop_settings.has_value());

    // Spoils only the flag byte and leaves the rest of the record as encoded, so it is the flag
    // alone that gets it refused.
    record[5] = 7;  // no such on flag
    apply_arrived_item(*state, "wallet/relay", record, 0, 12, 0);
    EXPECT_TRUE(route_set());
    EXPECT_EQ(state->visit.hop_settings->on, 1);
    ASSERT_FALSE(state->errors.lines().empty());
    EXPECT_TRUE(state->errors.lines().back().find("relay settings unreadable: ") != std::string::npos)
        << state->errors.lines().back();

    // The end of the session forgets the hops and cuts the route.
    reset_after_session(*state);
    EXPECT_FALSE(state->visit.hop_settings.has_value());
    EXPECT_FALSE(route_set());
}

TEST_F(PrivacyCommands, SwitchesReachThePageViewAndSayWhatTheyDid) {
    ASSERT_TRUE(state->privacy.protections);
    RecordingBackend backend;
    // A bare pointer to a local object, so it is set back to null at the end of the test, before
    // the backend goes away and the fixture's teardown runs.
    state->privacy.protections->backend = &backend;
    auto secret = state->privacy.protections->fingerprint_secret;

    message("trackers", "0");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Tracker blocking is off: sites can follow you more easily."});
    message("trackers", "1");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Tracker blocking is on."});
    EXPECT_EQ(backend.trackers, (std::vector<bool>{false, true}));

    message("fingerprint", "0");
    EXPECT_EQ(toasts(), std::vector<std::string>{
                            "Fingerprinting protection is off: sites can recognize this computer more easily."});
    EXPECT_FALSE(state->privacy.protections->fingerprint_script.has_value());
    message("fingerprint", "1");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Fingerprinting protection is on for pages you open from now on."});
    EXPECT_TRUE(state->privacy.protections->fingerprint_script.has_value());
    // One call for off and one for on: the engine is told about both changes.
    EXPECT_EQ(backend.fingerprinting, 2);
    // The visit's secret stays: a site keeps its noise within the visit.
    EXPECT_TRUE(state->privacy.protections->fingerprint_secret == secret);
    EXPECT_TRUE(ui_state()["hood"]["fp"]);

    message("banners", "0");
    EXPECT_EQ(toasts(), std::vector<std::string>{"Cookie banners are left alone."});
    // From here the engine refuses the script. The owner's choice still stands and the toast reads
    // as usual; the failure goes only to the error log.
    backend.banner_failure = "no script slot";
    message("banners", "1");
    EXPECT_EQ(toasts(),
              std::vector<std::string>{"Cookie banners are answered with \"reject\" on the next page you open."});
    ASSERT_EQ(backend.banners.size(), 2u);
    // Off hands over no script at all, and on hands over the script's text.
    EXPECT_FALSE(backend.banners[0].has_value());
    EXPECT_TRUE(backend.banners[1].has_value());
    EXPECT_EQ(state->errors.lines().back(), "cookie-banner setting not applied (no script slot)");
    EXPECT_TRUE(ui_state()["hood"]["banners"]);
    state->privacy.protections->backend = nullptr;
}

// With no page protections in place the switch has only the state's own flag to change. The
// protections made afterwards must start from that flag and not from a default.
TEST_F(PrivacyCommands, TrackerSwitchHoldsForThePageViewMadeLater) {
    state->privacy.protections.reset();
    message("trackers", "0");
    EXPECT_FALSE(state->privacy.trackers_on);
    EXPECT_FALSE(ui_state()["hood"]["trackers"]);
    EXPECT_FALSE(make_page_protections(*state)->trackers_on);
}

}  // namespace orva::desktop::test
