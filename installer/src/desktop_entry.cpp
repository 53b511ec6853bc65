/*
 * Builds the menu entry and the uninstall record as text in memory; writing them to disk is left
 * to the caller. Both start from the launcher path quoted as one command argument, add any flags
 * after the closing quote, then escape the whole value. That order must hold, because a reader
 * undoes the file's escaping first and the command's quoting second.
 */
#include "desktop_entry.hpp"

#include <limits>

#include "base/text.hpp"
#include "dotted_version.hpp"

namespace orva::installer {

namespace {

/// True when the text can be written into an entry: UTF-8 without control characters that have
/// no escape.
bool fits_entry(std::string_view text) {
    if (!core::is_valid_utf8(text)) return false;
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters, so a path with accented letters would be refused without this cast.
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t') || byte == 0x7f) return false;
    }
    return true;
}

}  // namespace

// A lone "%" would start a field code in an Exec line, hence the doubling. For example, /a b/$x%
// becomes "/a b/\$x%%", with the outer quotes keeping the blank inside one argument.
std::string quote_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Backslashes that quoting added are doubled here too: \$ from quote_exec_argument goes into the
// file as \\$.
std::string escape_entry_value(std::string_view value) {
    std::string escaped;
    for (char c : value) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::optional<std::string> desktop_entry_text(const std::filesystem::path& launcher,
                                              const std::filesystem::path& install_folder) {
    if (!fits_entry(launcher.native()) || !fits_entry(install_folder.native())) return std::nullopt;
    std::string run = quote_exec_argument(launcher.native());
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.4\n";
    text += "Name=Orva\n";
    text += "Comment=Orva: a private browser\n";
    text += "Exec=" + escape_entry_value(run) + "\n";
    // Path holds a plain folder, not a command line, so it is escaped but not quoted.
    text += "Path=" + escape_entry_value(install_folder.native()) + "\n";
    text += "Terminal=false\n";
    text += "Categories=Network;WebBrowser;\n";
    text += "Actions=remove;\n";
    text += "\n[Desktop Action remove]\n";
    text += "Name=Remove Orva\n";
    // The flag follows the closing quote, so it is an argument of its own and not part of the
    // launcher's file name.
    text += "Exec=" + escape_entry_value(run + " --uninstall") + "\n";
    return text;
}

std::string uninstall_record_text(const std::filesystem::path& launcher, const std::filesystem::path& install_folder,
                                  std::uint32_t estimated_kib) {
    std::string run = quote_exec_argument(launcher.native());
    std::string text;
    auto line = [&text](std::string_view key, std::string_view value) {
        text += key;
        text += '=';
        text += escape_entry_value(value);
        text += '\n';
    };
    line("DisplayName", "Orva");
    line("DisplayVersion", kInstallerVersion);
    line("Publisher", "Holvestrand, LLC");
    line("InstallLocation", install_folder.native());
    line("DisplayIcon", launcher.native());
    line("UninstallString", run + " --uninstall");
    line("QuietUninstallString", run + " --uninstall --quiet");
    line("NoModify", "1");
    line("NoRepair", "1");
    line("EstimatedSize", std::to_string(estimated_kib));
    return text;
}

std::uint32_t estimated_kib(std::uint64_t bytes) {
    // Rounds up without adding to the byte count first, which could overflow: 1025 bytes give 1 +
    // 1 = 2.
    std::uint64_t kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
    // The cap comes before the narrowing cast, which would otherwise wrap a huge size to a small
    // one.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(kib, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace orva::installer
