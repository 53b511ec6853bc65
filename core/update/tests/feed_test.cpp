/*
 * Checks how the updater finds its feed, downloads from it and decides whether to offer a release.
 * The first tests feed settings files and proxy variables to the readers directly. The fetch tests
 * then run against a local TestFeed server, and the check tests publish signed manifests on such a
 * server and pass an UpdateRequest to check_app_update. The fixtures flatten each outcome to one
 * string, so an expectation compares exact wording. What is published stays on the server until it
 * is replaced, so the order of steps inside a test matters.
 */
#include "update/feed.hpp"

#include <gtest/gtest.h>

#include "crypto/web_roots.hpp"
#include "support/signed_list.hpp"
#include "support/temp_dir.hpp"
#include "support/test_feed.hpp"

using namespace orva::core;
using orva::test::TempDir;
using orva::test::TestFeed;
using orva::test::write_text_file;
namespace fs = std::filesystem;

TEST(FeedSettingsTest, TheFeedFileRules) {
    struct Case {
        std::string content;
        std::optional<FeedSettings> expected;
    };
    // In the first case the comment and blank lines are skipped, the URL loses its outer spaces
    // and trailing slashes, "beta" becomes the channel and the third value is ignored. Without a
    // channel line the result is "stable". The scheme is matched in lower case, a host is
    // required, and a channel with a space or underscore refuses the whole file instead of falling
    // back to "stable".
    std::vector<Case> cases{
        {"# maker's feed\n\n  https://feed.example/updates///  \r\nbeta\r\nignored\n",
         FeedSettings{"https://feed.example/updates", "beta"}},
        {"https://feed.example/updates\r\n", FeedSettings{"https://feed.example/updates", "stable"}},
        {"http://feed.example/updates\n", std::nullopt},
        {"HTTPS://feed.example/updates\n", std::nullopt},
        {"https:///\n", std::nullopt},
        {"https://feed.example\nbe ta\n", std::nullopt},
        {"https://feed.example\nbe_ta\n", std::nullopt},
        {"# only a comment\n\n", std::nullopt},
        {"https://feed.example/\xff\n", std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_text_file(dir / "orva-feed.txt", c.content);
        EXPECT_EQ(read_feed_settings(dir.path()), c.expected) << c.content;
    }
    // A folder without the file gives the same empty result as a file that breaks the rules.
    TempDir empty;
    EXPECT_EQ(read_feed_settings(empty.path()), std::nullopt);
}

TEST(FeedSettingsTest, ProxyFromTheEnvironmentInOrder) {
    // HTTPS_PROXY beats http_proxy here, and adding all_proxy below beats both, so the order of
    // lookup decides and not which variable is more specific.
    std::map<std::string, std::string> env{
        {"http_proxy", "http://h:1"}, {"HTTPS_PROXY", "http://s:2"}, {"no_proxy", "feed.example"}};
    auto get = [&env](const char* name) -> const char* {
        auto found = env.find(name);
        return found == env.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(proxy_from(get), (std::pair<std::string, std::string>{"http://s:2", "feed.example"}));
    env["all_proxy"] = "socks5://a:3";
    EXPECT_EQ(proxy_from(get).first, "socks5://a:3");
    env.clear();
    EXPECT_EQ(proxy_from(get), (std::pair<std::string, std::string>{"", ""}));
}

class FetchTest : public ::testing::Test {
protected:
    // The "body " prefix keeps a downloaded text from being mistaken for an error message in the
    // comparisons.
    std::string fetched(const std::string& path, std::uint64_t limit, FetchSettings settings) {
        auto body = fetch_url(feed_.files.base() + path, limit, settings);
        return body ? "body " + std::string(as_text(*body)) : body.error().text;
    }
    std::string fetched(const std::string& path, std::uint64_t limit = 100) {
        return fetched(path, limit, feed_.fetch());
    }
    TestFeed feed_;
};

TEST_F(FetchTest, AnswersAndRefusals) {
    feed_.files.put("/ten", "0123456789");
    feed_.files.put("/moved", "", 301, "Location: /ten\r\n");
    feed_.files.put("/accepted", "x", 202);
    // With the default limit of 100 these 1000 bytes would be too large, yet the status must be
    // what is reported.
    feed_.files.put("/broken", std::string(1000, 'e'), 503);  // an error page longer than the limit
    EXPECT_EQ(fetched("/ten", 10), "body 0123456789");        // exactly the limit
    EXPECT_EQ(fetched("/ten", 9), "response too large");
    EXPECT_EQ(fetched("/missing"), "download failed: http status: 404");
    EXPECT_EQ(fetched("/broken"), "download failed: http status: 503");
    EXPECT_EQ(fetched("/moved"), "download failed: HTTP 301");  // not followed
    EXPECT_EQ(fetched("/accepted"), "download failed: HTTP 202");
    EXPECT_EQ(feed_.files.last_user_agent(), "orva-updater/0.1");
    // The log proves that the redirect was not followed: "/moved" is followed directly by
    // "/accepted", with no third request for "/ten".
    EXPECT_EQ(feed_.files.requests(),
              (std::vector<std::string>{"/ten", "/ten", "/missing", "/broken", "/moved", "/accepted"}));

    // The scheme is refused up front, so the text lacks the "download failed: " prefix that a
    // connection attempt would give.
    auto plain = fetch_url("http://127.0.0.1:1/x", 10, feed_.fetch());
    EXPECT_EQ(plain.error().text, "refusing non-HTTPS url");
}

TEST_F(FetchTest, TrustsOnlyTheGivenRoots) {
    feed_.files.put("/ten", "0123456789");
    FetchSettings web_roots;
    // The same path and limit succeed with the settings from feed_.fetch(). Only the prefix is
    // compared below, which leaves the detail of the failure free to vary.
    web_roots.trust_pem = std::string(built_in_web_roots());
    auto result = fetched("/ten", 10, web_roots);
    EXPECT_TRUE(result.starts_with("download failed: ")) << result;
}

class CheckTest : public ::testing::Test {
protected:
    UpdateRequest request(const std::string& channel = "stable") {
        // The values are positional and must follow the member order of UpdateRequest. The clock
        // captures the fixture, so changing now_ also affects requests already built, and a
        // request must not outlive its test.
        UpdateRequest r{feed_.feed(),   channel,      {feed_.key_line()}, root_.path(),
                        "linux-x86_64", std::nullopt, feed_.fetch(),      [this] { return now_; }};
        return r;
    }
    // There are three outcomes: an error, success with an empty optional when nothing is newer,
    // and success with a manifest to offer.
    std::string checked(const UpdateRequest& r) {
        auto result = check_app_update(r);
        if (!result) return result.error().text;
        return *result ? "offers " + (*result)->manifest.version : "nothing newer";
    }
    std::string checked() { return checked(request()); }
    // The edit runs before publishing, so the signature covers the edited manifest and a refusal
    // comes from its content, not from a bad signature.
    void publish(const std::string& version, const std::function<void(nlohmann::json&)>& edit) {
        auto manifest = feed_.app_manifest(version, Bytes{1, 2, 3});
        edit(manifest);
        feed_.publish_manifest(manifest);
    }

    TestFeed feed_;
    TempDir root_;
    std::int64_t now_ = 1'900'000'000;
};

TEST_F(CheckTest, OffersOnlyANewerRelease) {
    feed_.publish_release("1.4.0");
    EXPECT_EQ(checked(), "offers 1.4.0");  // no current.txt: 0.0.0
    // Versions compare as numbers: 1.10.0 is above 1.4.0, and "01.4.0" with a newline equals it. A
    // damaged file is an error and is not treated like a missing one, which counts as 0.0.0.
    for (auto [current, expected] :
         std::vector<std::pair<std::string, std::string>>{{"1.4.0", "nothing newer"},
                                                          {"1.3.9", "offers 1.4.0"},
                                                          {"1.10.0", "nothing newer"},
                                                          {"01.4.0\n", "nothing newer"},
                                                          {"1.4", "current.txt is damaged"}}) {
        write_text_file(root_ / "current.txt", current);
        EXPECT_EQ(checked(), expected) << current;
    }
}

TEST_F(CheckTest, ComparesWithTheGreaterOfRunningAndCurrent) {
    // A fresh AppImage: no version file names the version it runs.
    feed_.publish_release("2.0.0");
    // Since current.txt is absent and counts as 0.0.0, the running version decides in each of
    // these cases.
    auto r = request();
    for (auto [running, expected] : std::vector<std::pair<std::string, std::string>>{
             {"2.0.0", "nothing newer"}, {"2.1.0", "nothing newer"}, {"1.9.0", "offers 2.0.0"}}) {
        r.running = running;
        EXPECT_EQ(checked(r), expected) << running;
    }
}

TEST_F(CheckTest, RefusesWhatTheManifestGetsWrong) {
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> edit;
        std::string expected;
    };
    // The feed address ends in "/updates", which is 8 characters, so the "other path" case cuts
    // those off to stay on the same host but leave the base folder. The "base then letters" case
    // yields "/updatesx/a.zip", which shows that the base must be followed by a slash and not
    // merely be a text prefix.
    std::string feed = feed_.feed();
    std::vector<Case> cases{
        {"another channel", [](auto& m) { m["channel"] = "beta"; }, "manifest is for a different product or channel"},
        {"another product", [](auto& m) { m["product"] = "orva-filters"; },
         "manifest is for a different product or channel"},
        {"expired", [this](auto& m) { m["expires_at"] = now_ - 1; }, "manifest expired: refusing stale feed"},
        {"expires this second", [this](auto& m) { m["expires_at"] = now_; }, "offers 3.0.0"},
        {"bad version", [](auto& m) { m["version"] = "3.0"; }, "bad version in manifest"},
        {"no build", [](auto& m) { m["artifacts"][0]["platform"] = "windows-x86_64"; }, "no build for linux-x86_64"},
        {"other host", [](auto& m) { m["artifacts"][0]["url"] = "https://elsewhere.example/updates/a.zip"; },
         "artifact url is outside the update host"},
        {"other path", [feed](auto& m) { m["artifacts"][0]["url"] = feed.substr(0, feed.size() - 8) + "/other/a.zip"; },
         "artifact url is outside the update host"},
        {"base then letters", [feed](auto& m) { m["artifacts"][0]["url"] = feed + "x/a.zip"; },
         "artifact url is outside the update host"},
    };
    // The two expiry cases fix the boundary: a manifest is still good in the second named by
    // expires_at and refused one second later.
    for (const auto& c : cases) {
        publish("3.0.0", c.edit);
        EXPECT_EQ(checked(), c.expected) << c.what;
    }
}

TEST_F(CheckTest, FeedFailuresPassThrough) {
    EXPECT_EQ(checked(), "download failed: http status: 404");
    feed_.publish_release("1.0.0");
    // Only the signature file is replaced. Publishing again below restores a good one, so the next
    // refusal is due to the key alone.
    feed_.files.put("/updates/stable/manifest.json.sig", "\xff\xfe");
    EXPECT_EQ(checked(), "manifest signature is malformed");
    feed_.publish_release("1.0.0");
    auto r = request();
    r.trusted_keys = {orva::test::public_key_line(Ed25519SigningKey::generate())};
    EXPECT_EQ(checked(r), "manifest signature is not valid for any trusted key");
    // A new request brings back the right key, so the 404 comes from the beta channel having
    // nothing published.
    r = request("beta");
    EXPECT_EQ(checked(r), "download failed: http status: 404");
}
