// The texts of the UI page by id: every text the shell or the page shows has its Spanish with the
// same values, the catalogue holds nothing nobody shows, and a shown text carries its values as
// they are.

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/embedded.hpp"
#include "ui_text/messages.hpp"

namespace orva::desktop::test {
namespace {

std::size_t value_count(std::string_view text) {
    std::size_t count = 0;
    for (auto at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++count;
    return count;
}

/// The built page's parts the texts come from: its own English by id, and its scripts.
struct BuiltPage {
    nlohmann::json texts;
    std::string scripts;
};

BuiltPage built_page() {
    std::string page(embedded::ui_page_template());
    BuiltPage out;
    const std::string texts_open = R"(<script type="application/json" id="page-texts">)";
    auto texts_at = page.find(texts_open);
    if (texts_at != std::string::npos) {
        texts_at += texts_open.size();
        auto texts = page.substr(texts_at, page.find("</script>", texts_at) - texts_at);
        out.texts = nlohmann::json::parse(texts, nullptr, false);
    }
    for (auto at = page.find("<script>"); at != std::string::npos; at = page.find("<script>", at)) {
        at += 8;
        out.scripts += page.substr(at, page.find("</script>", at) - at);
    }
    return out;
}

/// Every string in the page's scripts written like an id ("connect.title").
std::set<std::string> ids_named_in(const std::string& scripts) {
    std::regex id(R"re("([a-z][a-z0-9_]*(?:\.[a-z0-9_]+)+)")re");
    std::set<std::string> out;
    for (std::sregex_iterator it(scripts.begin(), scripts.end(), id), last; it != last; ++it)
        out.insert((*it)[1].str());
    return out;
}

class UiTexts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(spanish.is_object());
        ASSERT_TRUE(page.texts.is_object());
        ASSERT_TRUE(sites.contains("categories"));
    }
    void expect_spanish(std::string_view id, std::string_view english) {
        auto found = spanish.find(std::string(id));
        if (found == spanish.end() || !found->is_string()) {
            ADD_FAILURE() << "no Spanish for " << id << " (\"" << english << "\")";
            return;
        }
        EXPECT_EQ(value_count(found->get<std::string>()), value_count(english)) << id;
    }

    nlohmann::json spanish = nlohmann::json::parse(embedded::spanish_catalogue(), nullptr, false);
    nlohmann::json sites = nlohmann::json::parse(embedded::home_sites(), nullptr, false);
    BuiltPage page = built_page();
};

TEST_F(UiTexts, EveryTextOfTheShellHasItsSpanishWithAsManyValues) {
    EXPECT_GT(ui_text_entries().size(), 50u);
    for (const auto& entry : ui_text_entries()) expect_spanish(entry.id, entry.english);
}

TEST_F(UiTexts, EveryTextOfThePageHasItsSpanishWithAsManyValues) {
    EXPECT_GT(page.texts.size(), 100u);
    for (const auto& [id, english] : page.texts.items()) {
        ASSERT_TRUE(english.is_string()) << id;
        expect_spanish(id, english.get<std::string>());
    }
}

TEST_F(UiTexts, EveryHomeCategoryHasItsSpanishName) {
    for (const auto& category : sites["categories"])
        expect_spanish("home.category." + category["id"].get<std::string>(), category["name"].get<std::string>());
}

TEST_F(UiTexts, ThePageNamesOnlyItsOwnTextsAndEveryOneOfThem) {
    auto named = ids_named_in(page.scripts);
    for (const auto& id : named)
        EXPECT_TRUE(page.texts.contains(id)) << id << " is named by the page but has no English";
    for (const auto& [id, english] : page.texts.items()) EXPECT_TRUE(named.contains(id)) << id << " is never shown";
}

TEST_F(UiTexts, ThePageWritesNoSentenceOfItsOwnOutsideTheCatalogue) {
    // A text, title, placeholder or name written into an element as a literal would show in
    // English whatever the page speaks: only signs, numbers and examples of addresses may be.
    std::regex literal(R"re((?:text|title|placeholder|"aria-label")\s*:\s*"([^"]*)")re");
    std::regex words(R"re([A-Za-z]{2,}\s+[A-Za-z]{2,}|^[A-Za-z]{3,}$)re");
    std::size_t seen = 0;
    for (std::sregex_iterator it(page.scripts.begin(), page.scripts.end(), literal), last; it != last; ++it, ++seen)
        EXPECT_FALSE(std::regex_search((*it)[1].str(), words)) << (*it)[0].str();
    EXPECT_GT(seen, 0u);
    // The fixture itself: a sentence written as a literal is caught.
    std::string sample = R"(el("button", { text: "Try again" }), el("p", { title: "Close" }))";
    std::size_t caught = 0;
    for (std::sregex_iterator it(sample.begin(), sample.end(), literal), last; it != last; ++it)
        caught += std::regex_search((*it)[1].str(), words) ? 1 : 0;
    EXPECT_EQ(caught, 2u);
}

TEST_F(UiTexts, TheCatalogueHoldsNoTextNobodyShows) {
    std::set<std::string> shown;
    for (const auto& entry : ui_text_entries()) EXPECT_TRUE(shown.insert(std::string(entry.id)).second) << entry.id;
    for (const auto& [id, english] : page.texts.items())
        EXPECT_TRUE(shown.insert(id).second) << id << " is both the shell's and the page's";
    for (const auto& category : sites["categories"]) shown.insert("home.category." + category["id"].get<std::string>());
    for (const auto& [id, text] : spanish.items()) EXPECT_TRUE(shown.contains(id)) << id << " is shown by nobody";
}

TEST(ShownTextTest, EachValueGoesInOnceInItsPlace) {
    struct Case {
        ShownText text;
        std::string english;
    };
    const Case cases[] = {
        {{UiText::bookmark_saved}, "Bookmark saved to your Wallet."},
        {{UiText::sensitive_confirm, {"bank.example"}},
         "bank.example is a sensitive site. Confirm on your phone to open it."},
        // A value holding "{}" is not filled again.
        {{UiText::connecting_failed, {"{} and {}"}}, "Could not connect: {} and {}"},
        {{UiText::sim_ended_saved, {"3", "1"}},
         "Simulated phone: session ended, 3 change(s) saved (1 hatched from eggs)."},
        // A missing value leaves its place; a value too many is dropped.
        {{UiText::sim_ended_saved, {"3"}}, "Simulated phone: session ended, 3 change(s) saved ({} hatched from eggs)."},
        {{UiText::visit_approved, {"x"}}, "Approved. Your most important data arrives first."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text.english(), c.english);
}

TEST(ShownTextTest, TheMessageForThePageKeepsItsValuesAndCannotEndTheScript) {
    ShownText text{UiText::connecting_failed, {"</script><b>\"x\"</b>"}};
    auto message = text.json();
    EXPECT_EQ(message.find("</"), std::string::npos);
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["id"], "connecting.failed");
    EXPECT_EQ(parsed["values"], nlohmann::json::array({"</script><b>\"x\"</b>"}));
}

}  // namespace
}  // namespace orva::desktop::test
