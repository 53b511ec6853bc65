/*
 * Carries sign-ins between web pages and the Wallet's list by building scripts that run in the
 * page, and parses the small text arguments that come with UI commands. Both scripts start with
 * the same prelude, so capture and fill choose the same fields and the same secure-page rule. A
 * fill checks the site against the stored login and the shown address before it runs, and the
 * script checks the host once more inside the page. The outcome comes back later as a posted
 * event.
 */
#include "visit/login_fill.hpp"

#include <limits>

#include "privacy/filters.hpp"
#include "link/messages.hpp"
#include "app/state.hpp"
#include "base/text.hpp"
#include "app/script_json.hpp"
#include "app/addresses.hpp"

namespace orva::desktop {

namespace {

/// Decimal digits after an optional sign, as a magnitude; none on anything else or overflow.
std::optional<std::uint64_t> digits_value(std::string_view digits, std::uint64_t limit) {
    // `limit` must be at least 9, because the overflow check subtracts a digit from it without a
    // sign.
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so `value` never passes the limit. With limit 2147483647 and
        // value 214748364, a next digit 7 is accepted (2147483640 / 10 = 214748364), while 8 is
        // refused (2147483639 / 10 = 214748363).
        if (value > (limit - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// The form-finding prelude shared by the capture and fill scripts: `pw` the first usable password
// field, `user` the last usable text-like field before it in its form, `sec` a secure page.
constexpr std::string_view kPrelude =
    "var vis=function(e){return e.offsetParent!==null&&!e.disabled&&!e.readOnly};"
    "var pw=null,pws=document.querySelectorAll('input[type=password]');"
    "for(var i=0;i<pws.length;i++){if(vis(pws[i])){pw=pws[i];break}}"
    "var user=null;if(pw){var ins=(pw.form||document).querySelectorAll('input');"
    "for(var j=0;j<ins.length;j++){var e=ins[j];if(e===pw)break;"
    "if(vis(e)&&/^(text|email|tel|)$/.test((e.getAttribute('type')||'').toLowerCase()))user=e}}"
    "var loc=location.hostname==='localhost'||location.hostname==='127.0.0.1';"
    "var sec=location.protocol==='https:'||(location.protocol==='http:'&&loc);";

}  // namespace

std::optional<std::pair<std::string, std::string>> split_at_bar(std::string_view text) {
    // Only the first bar splits: "4|a|b" gives "4" and "a|b", and "4|" gives an empty second part.
    auto bar = text.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return std::pair<std::string, std::string>(std::string(text.substr(0, bar)), std::string(text.substr(bar + 1)));
}

std::optional<std::pair<std::string, std::int32_t>> parse_i32_field(const std::pair<std::string, std::string>& pair) {
    std::string_view text = pair.second;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // The negative side reaches one further, so "-2147483648" is accepted and "2147483648" is not.
    std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
    auto magnitude = digits_value(text, limit);
    if (!magnitude) return std::nullopt;
    // Negated in 64 bits, since the magnitude 2147483648 does not fit in 32 signed bits.
    auto value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude))
                          : static_cast<std::int32_t>(*magnitude);
    return std::pair<std::string, std::int32_t>(pair.first, value);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // One plus sign is allowed; a minus sign or a second plus fails as a non-digit.
    if (text.starts_with('+')) text.remove_prefix(1);
    auto value = digits_value(text, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> parse_index(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return digits_value(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::string> recent_url_at(const core::History& history, std::uint64_t index) {
    // The index counts within this list of at most 8 unique entries, not within the whole history.
    auto recent = core::history_recent_unique(history, 8);
    if (index >= recent.size()) return std::nullopt;
    return std::string(recent[index]->url.view());
}

const std::string& login_capture_script() {
    // The script returns host, user and password joined by "&". Each part is percent-encoded, so
    // an "&" in a password becomes "%26" and cannot split the text wrongly. An empty string stands
    // for an insecure page, no usable or filled password field, or an exception.
    static const std::string script =
        "(function(){try{" + std::string(kPrelude) +
        "if(!sec||!pw||!pw.value)return'';var E=encodeURIComponent;"
        "return E(location.hostname)+'&'+E(user?user.value:'')+'&'+E(pw.value)}catch(x){return''}})()";
    return script;
}

core::SecretString login_fill_script(std::string_view site, std::string_view user, std::string_view password) {
    // Returns 2 when user and password were filled, 1 for the password alone, 0 without a password
    // field, -1 for an insecure page or another host and -2 on an exception. The prototype's
    // setter is called directly, past any `value` property the page put on the element, and the
    // events let the page's own code notice the change.
    std::string script = "(function(h,u,p){try{" + std::string(kPrelude) +
                         "if(!sec||location.hostname!==h)return -1;if(!pw)return 0;"
                         "var set=Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,'value').set;"
                         "var fill=function(e,v){set.call(e,v);e.dispatchEvent(new Event('input',{bubbles:true}));"
                         "e.dispatchEvent(new Event('change',{bubbles:true}))};"
                         "var both=false;if(user&&u!==''){fill(user,u);both=true}fill(pw,p);return both?2:1"
                         "}catch(x){return -2}})(";
    script += json_string(site);
    script += ",";
    script += json_string(user);
    script += ",";
    // The quoted password is held by name so that this extra copy can be wiped.
    std::string quoted = json_string(password);
    script += quoted;
    core::wipe(quoted);
    script += ")";
    core::SecretString out(script);
    core::wipe(script);
    return out;
}

std::optional<std::string> login_site_of(std::string_view address) {
    // Plain http needs `is_safe_url` to agree as well; https does not.
    bool local_http = address.starts_with("http://") && is_safe_url(address);
    auto host = core::host_of_url(address);
    if (!host) return std::nullopt;
    if ((address.starts_with("https://") || local_http) && core::is_host_name(*host)) return host;
    return std::nullopt;
}

std::optional<std::string> current_login_site(const AppState& state) { return login_site_of(state.visit.url); }

void fill_login(AppState& state, std::string_view argument) {
    auto site = current_login_site(state);
    if (!site) return;
    auto index = parse_index(argument);
    const auto& logins = state.visit.items.logins;
    if (!index || *index >= logins.size()) return;
    const auto& login = logins[*index];
    // The list may have changed since the index was chosen, so the login must still match the
    // site.
    if (!core::login_matches_host(login, *site)) return;
    if (!state.views.page_view) return;
    // The page's own address must still be that site: `url` follows finished loads only.
    if (auto shown = state.views.page_view->current_uri(); shown && login_site_of(*shown) != site) return;
    auto script = login_fill_script(*site, login.user.view(), login.password.view());
    auto sender = state.loop_sender;
    auto generation = state.phone.link_generation;
    std::string text(script.view());
    // The callback captures the sender and the link generation by value, not `state`, and the
    // event carries the generation from the time of the request.
    state.views.page_view->run_script(text, [sender, generation](ScriptResult result) {
        sender.post(event::AutofillResult{std::move(result.text), generation});
    });
    core::wipe(text);
}

}  // namespace orva::desktop
