// ctest-labels: gui
// Passkeys in a real page: a site on a loopback https origin makes a passkey through the
// simulated phone and signs in with it, and python-fido2's relying-party server accepts both the
// registration and the sign-in exactly as the page received them.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "app/privacy.hpp"
#include "base/text.hpp"
#include "privacy/local_guard.hpp"
#include "support/https_files.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/sim_window.hpp"

namespace orva::desktop::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kChallenge = "q83vEjRWeJCrze8SNFZ4kA";  // base64url of the page's 16 bytes

// The site: it keeps what the calls gave in `window.made` and `window.signed`, byte values in hex.
const std::string kSite = R"(<!doctype html><title>Passkey shop</title><script>
const hex = (b) => [...new Uint8Array(b)].map((x) => x.toString(16).padStart(2, '0')).join('');
const text = (b) => new TextDecoder().decode(b);
const challenge = Uint8Array.from(atob('q83vEjRWeJCrze8SNFZ4kA=='), (c) => c.charCodeAt(0));
const failed = (e) => ({ error: e.name + ': ' + e.message });
window.made = null; window.signed = null; window.conditional = null; window.rsa = null;
function make() {
  navigator.credentials.create({ publicKey: { rp: { name: 'Passkey shop' },
      user: { id: new TextEncoder().encode('owner-1'), name: 'owner', displayName: 'Owner' },
      challenge, pubKeyCredParams: [{ type: 'public-key', alg: -257 }, { type: 'public-key', alg: -7 }] } })
    .then((c) => { window.made = { credential: c instanceof PublicKeyCredential, id: c.id, rawId: hex(c.rawId),
        type: c.type, clientData: text(c.response.clientDataJSON), attestation: hex(c.response.attestationObject),
        publicKey: hex(c.response.getPublicKey()), algorithm: c.response.getPublicKeyAlgorithm(),
        transports: c.response.getTransports(), json: c.toJSON() }; }, (e) => { window.made = failed(e); });
  return true;
}
function signIn() {
  navigator.credentials.get({ publicKey: { challenge, allowCredentials: [] } })
    .then((c) => { window.signed = { credential: c instanceof PublicKeyCredential, rawId: hex(c.rawId),
        clientData: text(c.response.clientDataJSON), authData: hex(c.response.authenticatorData),
        signature: hex(c.response.signature), userHandle: hex(c.response.userHandle) }; },
      (e) => { window.signed = failed(e); });
  return true;
}
function badChallenge() {
  navigator.credentials.create({ publicKey: { rp: { name: 'Passkey shop' }, challenge: 'not bytes',
      user: { id: new Uint8Array([1]), name: 'owner', displayName: 'Owner' },
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }] } })
    .then(() => { window.made = 'resolved'; }, (e) => { window.made = e.name + ': ' + e.message; });
  return true;
}
function makeRsaOnly() {
  navigator.credentials.create({ publicKey: { rp: { name: 'Passkey shop' }, challenge,
      user: { id: new Uint8Array([1]), name: 'owner', displayName: 'Owner' },
      pubKeyCredParams: [{ type: 'public-key', alg: -257 }] } })
    .then(() => { window.rsa = 'resolved'; }, (e) => { window.rsa = e.name + ': ' + e.message; });
  return true;
}
function autofill() {
  navigator.credentials.get({ publicKey: { challenge }, mediation: 'conditional' })
    .then(() => { window.conditional = 'resolved'; }, (e) => { window.conditional = e.name; });
  return true;
}
</script>)";

void collect_web_views(GtkWidget* widget, gpointer data) {
    if (WEBKIT_IS_WEB_VIEW(widget))
        static_cast<std::vector<WebKitWebView*>*>(data)->push_back(WEBKIT_WEB_VIEW(widget));
    else if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), collect_web_views, data);
}

/// Lets the window's web views accept the test site's certificate for 127.0.0.1, as a system
/// that trusted the test CA would.
bool trust_test_site(const std::filesystem::path& certificate) {
    GError* error = nullptr;
    GTlsCertificate* tls = g_tls_certificate_new_from_file(certificate.c_str(), &error);
    if (!tls) {
        g_clear_error(&error);
        return false;
    }
    std::vector<WebKitWebView*> views;
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at; at = at->next) collect_web_views(GTK_WIDGET(at->data), &views);
    g_list_free(windows);
    for (auto* view : views)
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), tls, "127.0.0.1");
    g_object_unref(tls);
    return !views.empty();
}

class PagePasskeysGui : public SimWindowTest {
protected:
    PagePasskeysGui() : SimWindowTest("page-passkeys") {}

    /// Waits until the page's `name` is set and gives it as JSON.
    json page_value(AppState& state, const std::string& name) {
        std::string result;
        pump_until(
            [&] {
                result = page_result(state, "JSON.stringify(window." + name + ")");
                return result != "\"null\"" && !result.empty();
            },
            30s);
        if (result.empty()) return nullptr;
        return json::parse(json::parse(result).get<std::string>());
    }
    /// Approves the phone's passkey question with its first button.
    void approve_on_phone(AppState& state) {
        ASSERT_TRUE(pump_until([&] { return state.sim.screen.passkey.has_value(); }, 30s));
        ASSERT_TRUE(pump_until([&] { return shown(state, "sim-passkey-0"); }, 20s));
        click(state, "sim-passkey-0");
    }
    /// A visit with the simulated phone (unless `visit` is false), then the site opened in the
    /// page view.
    void open_site(bool visit = true) {
        ASSERT_NO_FATAL_FAILURE(open_shell_at_home(load_privacy_lists(), start_local_proxy));
        auto& state = *shell;
        if (visit) ASSERT_NO_FATAL_FAILURE(start_visit());
        ca.emplace(orva::test::TestCa::make());
        site = std::make_unique<orva::test::HttpsFiles>(*ca);
        site->put("/", kSite, 200, "Content-Type: text/html\r\n");
        ASSERT_TRUE(trust_test_site(ca->server_cert));
        address = site->base() + "/";
        core::remember_typed_local_host(state.privacy.local_rule, address);
        state.views.page_view->load_uri(address);
        ASSERT_NO_FATAL_FAILURE(wait_for_site());
    }
    /// Starts a visit with the simulated phone and approves it on the phone panel.
    void start_visit() {
        auto& state = *shell;
        ui_result(state, "orva.open('connect');true");
        ASSERT_TRUE(pump_until([&] { return shown(state, "b-sim"); }, 20s));
        click(state, "b-sim");
        ASSERT_TRUE(pump_until([&] { return shown(state, "sim-once"); }, 60s)) << link_text(state);
        click(state, "sim-once");
        ASSERT_TRUE(pump_until([&] { return state.visit.wallet_ready; }, 60s)) << link_text(state);
        // Home ends a typed local page's rights: it is open before the site is typed, not after.
        ui_result(state, "orva.open('home');true");
        ASSERT_TRUE(pump_until([&] { return ui_result(state, "openPanel") == "\"home\""; }, 20s));
        pump_until([] { return false; }, 200ms);
    }
    /// Waits until the site's document is up and its functions are defined.
    void wait_for_site() {
        auto& state = *shell;
        ASSERT_TRUE(pump_until(
            [&] {
                return state.visit.url == address && state.visit.title == "Passkey shop" &&
                       page_result(state, "typeof make") == "\"function\"";
            },
            30s))
            << state.visit.url;
    }
    void TearDown() override {
        site.reset();
        SimWindowTest::TearDown();
    }

    std::optional<orva::test::TestCa> ca;
    std::unique_ptr<orva::test::HttpsFiles> site;
    std::string address;
};

TEST_F(PagePasskeysGui, ASiteMakesAPasskeyAndSignsInWithItAndTheRelyingPartyAcceptsBoth) {
    ASSERT_NO_FATAL_FAILURE(open_site());
    auto& state = *shell;
    EXPECT_EQ(page_result(state, "typeof PublicKeyCredential.isUserVerifyingPlatformAuthenticatorAvailable"),
              "\"function\"");

    // Sign-in autofill stays with the platform, which has no passkeys: it is refused at once.
    page_result(state, "autofill()");
    EXPECT_EQ(page_value(state, "conditional"), "NotAllowedError");

    // A site that accepts no ES256 key is told so before the phone is asked.
    page_result(state, "makeRsaOnly()");
    EXPECT_EQ(page_value(state, "rsa"), "NotSupportedError: Orva passkeys use ES256, which this site does not accept.");
    EXPECT_FALSE(state.sim.screen.passkey);

    page_result(state, "make()");
    ASSERT_NO_FATAL_FAILURE(approve_on_phone(state));
    auto made = page_value(state, "made");
    ASSERT_FALSE(made.contains("error")) << made.dump();
    EXPECT_EQ(made["credential"], true);
    EXPECT_EQ(made["type"], "public-key");
    EXPECT_EQ(made["algorithm"], -7);
    EXPECT_EQ(made["transports"], json{"hybrid"});
    EXPECT_EQ(made["json"]["id"], made["id"]);
    EXPECT_EQ(made["json"]["response"]["publicKeyAlgorithm"], -7);
    auto create_data = json::parse(made["clientData"].get<std::string>());
    EXPECT_EQ(create_data["type"], "webauthn.create");
    EXPECT_EQ(create_data["challenge"], kChallenge);
    EXPECT_EQ(create_data["origin"], site->base());

    page_result(state, "signIn()");
    ASSERT_NO_FATAL_FAILURE(approve_on_phone(state));
    auto signed_in = page_value(state, "signed");
    ASSERT_FALSE(signed_in.contains("error")) << signed_in.dump();
    EXPECT_EQ(signed_in["credential"], true);
    EXPECT_EQ(signed_in["rawId"], made["rawId"]);
    EXPECT_EQ(signed_in["userHandle"], core::hex_lower(core::as_bytes(std::string_view("owner-1"))));

    json input = {
        {"rp_id", "127.0.0.1"},
        {"challenge", kChallenge},
        {"user_handle", signed_in["userHandle"]},
        {"create_client_data", made["clientData"]},
        {"attestation_object", made["attestation"]},
        {"credential_id", made["rawId"]},
        {"spki", made["publicKey"]},
        {"get_client_data", signed_in["clientData"]},
        {"auth_data", signed_in["authData"]},
        {"signature", signed_in["signature"]},
    };
    auto script = orva::test::source_dir() / "tests/support/fido2_check.py";
    auto checked = orva::test::run_process({"/usr/bin/python3", script.string()}, input.dump());
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
    EXPECT_EQ(checked.out, "ok\n");
}

// Page request ids start at 1 in every document. After a reload at the same address the old
// document's answer carries its own nonce, and the new document's bridge ignores it: only the
// new document's own answer settles its request.
TEST_F(PagePasskeysGui, AfterAReloadTheOldDocumentsAnswerDoesNotSettleTheNewOnesRequest) {
    ASSERT_NO_FATAL_FAILURE(open_site());
    auto& state = *shell;
    page_result(state, "make()");
    ASSERT_TRUE(pump_until([&] { return state.sim.screen.passkey.has_value(); }, 30s));
    auto old_question = json::parse(*state.sim.screen.passkey)["id"].get<std::uint32_t>();
    state.sim.screen.passkey.reset();

    page_result(state, "window.before=true");
    state.views.page_view->reload();
    ASSERT_TRUE(pump_until([&] { return page_result(state, "window.before===undefined") == "true"; }, 30s));
    ASSERT_NO_FATAL_FAILURE(wait_for_site());
    page_result(state, "make()");
    ASSERT_TRUE(pump_until([&] { return state.sim.screen.passkey.has_value(); }, 30s));
    auto new_question = json::parse(*state.sim.screen.passkey)["id"].get<std::uint32_t>();
    ASSERT_NE(old_question, new_question);

    // The old document's question is refused on the phone; its answer reaches the page view.
    ui_result(state, "send('sim-passkey','" + std::to_string(old_question) + "|-1');true");
    ASSERT_TRUE(pump_until([&] { return state.visit.passkey_requests.size() == 1; }, 30s));
    // The page runs the shell's scripts in order: the answer has been handled before this looks.
    EXPECT_EQ(page_result(state, "JSON.stringify(window.made)"), "\"null\"");

    ui_result(state, "send('sim-passkey','" + std::to_string(new_question) + "|0');true");
    auto made = page_value(state, "made");
    EXPECT_EQ(made["credential"], true) << made.dump();
}

// Without a visit the shell hands the request back to the platform, which has no passkeys; a
// request the bridge cannot read is refused in the page.
TEST_F(PagePasskeysGui, WithoutAVisitThePlatformRefusesAndBadOptionsAreATypeError) {
    ASSERT_NO_FATAL_FAILURE(open_site(false));
    auto& state = *shell;
    page_result(state, "badChallenge()");
    EXPECT_EQ(page_value(state, "made"), "TypeError: Invalid passkey options");
    page_result(state, "window.made=null;make()");
    auto made = page_value(state, "made");
    EXPECT_EQ(made["error"], "NotAllowedError: The operation either timed out or was not allowed.") << made.dump();
    EXPECT_TRUE(state.visit.passkey_requests.empty());
}

}  // namespace
}  // namespace orva::desktop::test
