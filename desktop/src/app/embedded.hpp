// Texts and pictures compiled into the program.
#pragma once

#include <string_view>

namespace orva::desktop::embedded {

std::string_view ui_page_template();
std::string_view spanish_catalogue();
/// The browser's keys by what they do (ui/shortcuts.json), which the UI page also holds.
std::string_view browser_keys();
std::string_view home_sites();
std::string_view icon_16();
std::string_view icon_32();
std::string_view cookie_banner_script();
std::string_view fingerprint_template();
std::string_view tracking_params_template();
std::string_view passkey_bridge_script();

}  // namespace orva::desktop::embedded
