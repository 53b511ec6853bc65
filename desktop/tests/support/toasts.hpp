// Reading back the toasts the shell showed from the scripts it ran in the fake ui view.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orva::desktop::test {

/// The English of an "orva.toast(<English>,<message>)" script; none for any other script.
inline std::optional<std::string> toast_english(const std::string& script) {
    if (!script.starts_with("orva.toast(") || !script.ends_with(")")) return std::nullopt;
    auto arguments = nlohmann::json::parse("[" + script.substr(11, script.size() - 12) + "]", nullptr, false);
    if (!arguments.is_array() || arguments.empty() || !arguments[0].is_string()) return std::nullopt;
    return arguments[0].get<std::string>();
}

}  // namespace orva::desktop::test
