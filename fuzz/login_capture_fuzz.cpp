// Reads arbitrary texts as the sign-in capture script's answer, which the page controls: a
// sign-in read from it must be what a well-formed answer can say, and its parts must decode
// the same way again.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "visit/page_answers.hpp"

using namespace orva::desktop;

namespace {

/// The capture script's encoding of one part (encodeURIComponent, which leaves !'()*-._~ alone).
std::string encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("!'()*-._~").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view answer(reinterpret_cast<const char*>(data), size);
    if (auto decoded = percent_decode(answer)) {
        if (!orva::core::is_valid_utf8(decoded->view())) std::abort();
        if (decoded->size() > answer.size()) std::abort();
    }
    auto captured = parse_login_capture(answer);
    if (!captured) return 0;
    for (const auto* part : {&captured->site, &captured->user, &captured->password}) {
        if (part->size() > 8192 || !orva::core::is_valid_utf8(part->view())) std::abort();
    }
    if (captured->site.empty() || captured->password.empty()) std::abort();
    // The same sign-in written as the script writes it reads back unchanged.
    std::string again = "\"" + encode(captured->site.view()) + "&" + encode(captured->user.view()) + "&" +
                        encode(captured->password.view()) + "\"";
    auto reread = parse_login_capture(again);
    if (!reread || !(reread->site == captured->site) || !(reread->user == captured->user) ||
        !(reread->password == captured->password))
        std::abort();
    return 0;
}
