/*
 * Checks how the shell turns reports from the guard into prompts, and the owner's answers into
 * grants. A report is posted as an event and handled at once; its effects are then read from the
 * scripts sent to the ui view, from the JSON state under "guard" and from the engine's log. The
 * owner's answers come in as UI messages such as "perm-allow" or "cert-ok" and change the same
 * privacy state. Tests ask for the opened panels after each step, because every look uses up the
 * scripts seen so far.
 */
#include "app/guard_prompts.hpp"

#include <algorithm>

#include "app/lifecycle.hpp"
#include "support/wallet_fixture.hpp"

namespace orva::desktop::test {
namespace {

constexpr std::uint32_t kCamera = 2;
constexpr std::uint32_t kMicrophone = 1;

class GuardPrompts : public WalletShellTest {
protected:
    // Posts through the loop's sender and handles the queue before returning, so a test can check
    // the effects on its next line.
    void report(GuardReport::Kind kind, std::string site, std::string text, std::uint32_t permission = 0) {
        state->loop_sender.post(event::Guard{{kind, std::move(site), std::move(text), permission}});
        handle_posted();
    }
    /// The panels the shell opened since the last look at the ui view's scripts.
    std::vector<std::string> opened() {
        std::vector<std::string> out;
        for (const auto& script : new_ui_scripts())
            if (script.starts_with("orva.open(")) out.push_back(script);
        return out;
    }
    // The log covers the whole test, so callers compare with an earlier count instead of expecting
    // a fixed number.
    std::size_t reloads() const { return std::ranges::count(*engine.log, std::string("page.reload")); }
};

}  // namespace

TEST_F(GuardPrompts, ARefusedPermissionIsAskedOnceAndAllowedForThatSite) {
    report(GuardReport::Kind::PermissionAsked, "cam.example", "camera", kCamera);
    EXPECT_EQ(opened(), std::vector<std::string>{R"(orva.open("permission"))"});
    // A second refusal while the owner has not answered is dropped.
    report(GuardReport::Kind::PermissionAsked, "mic.example", "microphone", kMicrophone);
    EXPECT_TRUE(opened().empty());
    EXPECT_EQ(ui_state()["guard"]["asked"], (nlohmann::json{{"s", "cam.example"}, {"k", kCamera}, {"n", "camera"}}));

    auto reloads_before = reloads();
    message("perm-allow");
    // Allowing reloads the page exactly once.
    EXPECT_EQ(reloads(), reloads_before + 1);
    EXPECT_TRUE(state->privacy.permission_grants->allows("cam.example", kCamera));
    // The request dropped above gains nothing from this answer: a grant covers only the site and
    // kind that were being asked.
    EXPECT_FALSE(state->privacy.permission_grants->allows("mic.example", kMicrophone));
    EXPECT_FALSE(state->privacy.permission_grants->allows("other.example", kCamera));
    auto guard = ui_state()["guard"];
    EXPECT_TRUE(guard["asked"].is_null());
    EXPECT_EQ(guard["grants"], nlohmann::json::parse(R"([{"s":"cam.example","k":2,"n":"camera","m":60}])"));
    // With no prompt waiting the answer does nothing.
    message("perm-allow");
    EXPECT_EQ(reloads(), reloads_before + 1);

    // Once answered, the prompt is free again, so the microphone request that was dropped before
    // is now taken up.
    report(GuardReport::Kind::PermissionAsked, "mic.example", "microphone", kMicrophone);
    message("perm-deny");
    EXPECT_FALSE(state->privacy.permission_prompt.has_value());
    EXPECT_FALSE(state->privacy.permission_grants->allows("mic.example", kMicrophone));
}

TEST_F(GuardPrompts, GrantsAreRemovedBySiteAndKindOnly) {
    state->privacy.permission_grants->grant("a.example", kCamera);
    state->privacy.permission_grants->grant("a.example", kMicrophone);
    // No separator, no kind, a word, trailing characters after the number, and no site: each must
    // leave both grants in place.
    for (auto bad : {"a.example", "a.example|", "a.example|camera", "a.example|2x", "|2"}) message("perm-remove", bad);
    EXPECT_EQ(ui_state()["guard"]["grants"].size(), 2u);
    // A plus sign before the number is accepted, so "+2" removes kind 2 and leaves kind 1 of the
    // same site.
    message("perm-remove", "a.example|+2");
    EXPECT_FALSE(state->privacy.permission_grants->allows("a.example", kCamera));
    EXPECT_TRUE(state->privacy.permission_grants->allows("a.example", kMicrophone));
}

TEST_F(GuardPrompts, ARefusedCertificateIsShownUnderThePagesHostUntilRead) {
    {
        std::lock_guard lock(state->privacy.page_host->mutex);
        state->privacy.page_host->host = "shown.example";
    }
    // With an empty site in the report, the name shown is the host stored in page_host above.
    report(GuardReport::Kind::CertificateError, "", "its security certificate has expired");
    EXPECT_EQ(opened(), std::vector<std::string>{R"(orva.open("cert"))"});
    EXPECT_EQ(ui_state()["guard"]["cert"],
              (nlohmann::json{
                  {"s", "shown.example"}, {"why", "its security certificate has expired"}, {"whyId", "cert.expired"}}));
    // Unlike a waiting permission prompt, a waiting certificate notice is replaced by the newer
    // one, and its panel is opened again.
    report(GuardReport::Kind::CertificateError, "bad.example", "its security certificate belongs to a different site");
    EXPECT_EQ(ui_state()["guard"]["cert"]["s"], "bad.example");
    EXPECT_EQ(opened(), std::vector<std::string>{R"(orva.open("cert"))"});
    message("cert-ok");
    EXPECT_TRUE(ui_state()["guard"]["cert"].is_null());
    // A failure goes to the error list and opens nothing.
    report(GuardReport::Kind::Failure, "", "the guard could not be attached");
    EXPECT_TRUE(opened().empty());
    EXPECT_EQ(state->errors.lines().back(), "the guard could not be attached");
}

TEST_F(GuardPrompts, NothingOfTheGuardOutlivesTheSession) {
    report(GuardReport::Kind::PermissionAsked, "cam.example", "camera", kCamera);
    report(GuardReport::Kind::CertificateError, "bad.example", "its security certificate is not trusted");
    // Granted directly, so that a prompt, a certificate notice and a grant all exist when the
    // session is reset.
    state->privacy.permission_grants->grant("a.example", kCamera);
    reset_after_session(*state);
    auto guard = ui_state()["guard"];
    EXPECT_TRUE(guard["asked"].is_null());
    EXPECT_TRUE(guard["cert"].is_null());
    EXPECT_TRUE(guard["grants"].empty());
}

}  // namespace orva::desktop::test
