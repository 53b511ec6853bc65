// The applications-menu entry ("orva.desktop") and the uninstall record ("Orva.uninstall"): the
// texts the installer writes, with the quoting and escaping of the freedesktop desktop-entry rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orva::installer {

/// One argument of an `Exec` line, in double quotes, with `"`, `` ` ``, `$` and `\` escaped by a
/// backslash and `%` doubled. The text still needs `escape_entry_value` to go into a file.
std::string quote_exec_argument(std::string_view argument);

/// A value as a desktop-entry file holds it: `\` doubled, and line feed, carriage return and tab
/// written as `\n`, `\r` and `\t`.
std::string escape_entry_value(std::string_view value);

/// The desktop entry: an application "Orva" in Network and WebBrowser that runs the launcher in
/// the install folder, with the action "Remove Orva" that runs it with "--uninstall". None when a
/// path cannot stand in an entry (not UTF-8, or holding a control character other than the three
/// that escape).
std::optional<std::string> desktop_entry_text(const std::filesystem::path& launcher,
                                              const std::filesystem::path& install_folder);

/// The ten values of the uninstall record, one "key=value" line each, the values escaped as in a
/// desktop entry. `estimated_kib` is the installed size in kibibytes.
std::string uninstall_record_text(const std::filesystem::path& launcher, const std::filesystem::path& install_folder,
                                  std::uint32_t estimated_kib);

/// The installed size in kibibytes: `bytes` / 1024 rounded up, at most 4,294,967,295.
std::uint32_t estimated_kib(std::uint64_t bytes);

}  // namespace orva::installer
