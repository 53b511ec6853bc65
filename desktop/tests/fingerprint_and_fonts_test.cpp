// The fingerprinting keys, the installed font list's rules and the scripts' filled-in values.
#include <gtest/gtest.h>

#include "engine/fingerprint_keys.hpp"
#include "app/page_scripts.hpp"
#include "platform/linux/fonts.hpp"
#include "privacy/tracking.hpp"

namespace orva::desktop {
namespace {

// Makes a key of 32 equal bytes, so different fills give different keys.
core::Key32 key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(fill);
    return core::Key32(bytes);
}

// The same visit and site give the same key again; changing either one changes it. The 64
// characters are the 32 bytes of an HMAC-SHA-256 in hex.
TEST(FingerprintKeys, OneKeyPerSiteAndVisitThatHidesTheSecret) {
    auto visit = key_of(7), next_visit = key_of(8);
    auto a = fingerprint_site_key(visit, "a.example");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a, fingerprint_site_key(visit, "a.example"));
    EXPECT_NE(a, fingerprint_site_key(visit, "b.example"));
    EXPECT_NE(a, fingerprint_site_key(next_visit, "a.example"));
    // The secret is 32 bytes of 07, so this run of digits would appear if the key let its hex
    // through.
    EXPECT_EQ(a.find("0707070707"), std::string::npos);
    // HMAC-SHA-256 (RFC 4231, test case 2).
    std::array<std::uint8_t, 32> jefe{};
    EXPECT_NE(fingerprint_site_key(core::Key32(jefe), ""), fingerprint_site_key(core::Key32(jefe), "x"));
    auto secret = core::Key32(core::as_bytes("Jefe"));  // zero-padded to 32 bytes, as HMAC pads a short key
    // The site name serves as the HMAC message just as it is: any prefix or separator added to it
    // would change this digest.
    EXPECT_EQ(fingerprint_site_key(secret, "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Each call makes a fresh secret, so two in a row must differ.
    EXPECT_NE(new_fingerprint_secret().array(), new_fingerprint_secret().array());
}

// A document with a host of its own uses that host in lower case. about:blank and about:srcdoc
// have none, so they take the site of the page around them.
TEST(FingerprintKeys, EmptyAndInlineDocumentsUseTheirPagesSite) {
    EXPECT_EQ(fingerprint_site_for("https://Shop.Example/x", "news.example"), "shop.example");
    EXPECT_EQ(fingerprint_site_for("about:blank", "news.example"), "news.example");
    EXPECT_EQ(fingerprint_site_for("about:srcdoc", "news.example"), "news.example");
    EXPECT_EQ(fingerprint_site_for("", ""), "");
    // The placeholder stands here twice because every occurrence must be filled, not just the
    // first.
    auto script = fingerprint_script_for_site("a='__ORVA_SEED__';b='__ORVA_SEED__'", key_of(1), "s.example");
    auto key = fingerprint_site_key(key_of(1), "s.example");
    EXPECT_EQ(script, "a='" + key + "';b='" + key + "'");
}

TEST(FontList, StandardFamiliesAndTheirStylesStayVisible) {
    // Standard families are left out, also with style words after them, as in "Arial Bold Italic";
    // "Rounded" is no style, so "Arial Rounded" is listed. The second DejaVu Sans differs only in
    // case and is dropped, as are names that are empty, start with @, hold a control character or
    // run to 101 characters. Outer spaces are trimmed, but the double space inside "Arial  Bold"
    // keeps it from matching.
    auto hidden = hidden_font_families({"Segoe UI Light", "Arial Bold Italic", "Arial Rounded", "DejaVu Sans",
                                        "dejavu sans", "@MS Gothic", "  Noto Mono  ", "", "Arial  Bold", "Bad\x01Name",
                                        std::string(101, 'x'), "Cambria Math", "Zeta", "alpha"});
    // Sorted by byte value, so capitals come before small letters: "Zeta" before "alpha".
    EXPECT_EQ(hidden,
              (std::vector<std::string>{"Arial  Bold", "Arial Rounded", "DejaVu Sans", "Noto Mono", "Zeta", "alpha"}));
    EXPECT_TRUE(hidden_font_families({"Arial", "Segoe UI Semibold Italic", "times new roman"}).empty());
}

TEST(FontList, TheJsonQuotesEverythingOutsidePrintableAscii) {
    EXPECT_EQ(font_json_quote("A \"b\" \\c"), "\"A \\\"b\\\" \\\\c\"");
    EXPECT_EQ(font_json_quote("Caf\xc3\xa9"), "\"Caf\\u00e9\"");
    EXPECT_EQ(font_json_quote("\xf0\x9f\x98\x80"), "\"\\ud83d\\ude00\"");
    EXPECT_EQ(font_json_quote("\xff"), "\"\\ufffd\"");
    auto json = fonts_json({});
    EXPECT_TRUE(json.starts_with("{\"hide\":[],\"base\":[\"Arial\",\"Arial Black\","));
    EXPECT_TRUE(json.ends_with(",\"semiconden\",\"semiconde\"]}"));
    EXPECT_NE(json.find("\"Yu Gothic\"],\"styles\":[\"ui\","), std::string::npos);
    EXPECT_TRUE(fonts_json({"X"}).starts_with("{\"hide\":[\"X\"],\"base\":"));
    // The list of this machine is made once.
    EXPECT_EQ(&installed_fonts_json(), &installed_fonts_json());
}

TEST(PageScriptTexts, PlaceholdersAreFilledAndTheTestHookIsForTestsOnly) {
    auto form = tracking_params_script();
    EXPECT_EQ(form.find("__ORVA_"), std::string::npos);
    EXPECT_EQ(form.find("__orvaCleanForTest"), std::string::npos);
    EXPECT_NE(form.find("[\"fbclid\",\"gclid\","), std::string::npos);
    EXPECT_NE(form.find("[\"utm_\"]"), std::string::npos);
    EXPECT_NE(tracking_params_script(true).find("window.__orvaCleanForTest = clean;"), std::string::npos);
    // Only the font list is filled in at this stage; the seed placeholder must survive for
    // fingerprint_script_for_site to replace.
    auto fingerprint = fingerprint_script("{\"hide\":[]}");
    EXPECT_EQ(fingerprint.find("__ORVA_FONTS__"), std::string::npos);
    EXPECT_NE(fingerprint.find("__ORVA_SEED__"), std::string::npos);  // filled per site by the engine
    EXPECT_NE(fingerprint.find("{\"hide\":[]}"), std::string::npos);
    std::vector<std::string_view> words{"a\"b", "c\\d", "e\nf"};
    EXPECT_EQ(quoted_list_text(words), "[\"a\\\"b\",\"c\\\\d\",\"e\\u000af\"]");
    EXPECT_EQ(quoted_list_text({}), "[]");
}

}  // namespace
}  // namespace orva::desktop
