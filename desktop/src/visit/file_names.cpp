#include "visit/file_names.hpp"

#include "base/text.hpp"

namespace orva::desktop {

namespace {

/// The longest prefix of at most `limit` bytes that ends between two characters.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto ch = core::decode_utf8_char(text, at);
        if (at + ch.length > limit) break;
        at += ch.length;
        end = at;
    }
    return text.substr(0, end);
}

}  // namespace

std::optional<std::string> clean_file_name(std::string_view name) {
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    // What an item name may not hold (controls, direction marks, overrides, isolates, bytes that
    // are not UTF-8) becomes "_", so the name both owners saw stays recognisable and is storable.
    std::string kept;
    for (std::size_t at = 0; at < name.size();) {
        auto ch = core::decode_utf8_char(name, at);
        if (ch.valid && core::is_name_char(ch.code_point))
            kept.append(name.substr(at, ch.length));
        else
            kept.push_back('_');
        at += ch.length;
    }
    auto text = core::trim_white_space(kept);
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    if (text.size() <= 200) return std::string(text);
    auto dot = text.rfind('.');
    if (dot != std::string_view::npos && text.size() - dot - 1 <= 10) {
        auto extension = text.substr(dot + 1);
        auto stem = cut_at_boundary(text.substr(0, dot), 199 - extension.size());
        return std::string(stem) + "." + std::string(extension);
    }
    return std::string(cut_at_boundary(text, 199));
}

std::string numbered_file_name(std::string_view name, std::uint64_t n) {
    auto dot = name.rfind('.');
    auto number = " (" + std::to_string(n) + ")";
    if (dot != std::string_view::npos && dot != 0)
        return std::string(name.substr(0, dot)) + number + "." + std::string(name.substr(dot + 1));
    return std::string(name) + number;
}

}  // namespace orva::desktop
