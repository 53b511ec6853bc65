/*
 * Chooses one mode from the command line and the running executable's place, and holds two text
 * helpers for messages. The tests run from the most specific request to plain installation, which
 * is the fallback.
 */
#include "installer.hpp"

#include <algorithm>
#include <cstring>

#include "messages.hpp"
#include "modes.hpp"
#include "base/text.hpp"
#include "update/install_folder.hpp"
#include "language.hpp"

namespace orva::installer {

namespace fs = std::filesystem;

std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Inserted values are not scanned again, so a "{}" within one stays as it is. Once the
        // values run out, further "{}" are copied literally.
        if (pattern.compare(i, 2, "{}") == 0 && next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string system_error_text(const core::CoreError& error) {
    if (error.is_io() && error.error_number() != 0) return std::strerror(error.error_number());
    return error.display();
}

ExitCode run_installer(const std::vector<std::string>& arguments, InstallerContext& context) {
    auto has = [&arguments](std::string_view flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    bool quiet = has("--quiet");
    if (!context.data_home) {
        tell_user(*context.prompt, quiet, in_language(text::kNoDataHome, context.spanish), MessageKind::Error);
        return ExitCode::Failed;
    }
    InstallPaths paths = install_paths(*context.data_home);
    // This flag counts only as the first argument and wins over all others.
    if (!arguments.empty() && arguments.front() == "--remove") return run_removal_step(paths, context, arguments);
    // Tested before the launcher case, since the menu's remove action runs the installed launcher
    // with this flag.
    if (has("--uninstall")) return run_uninstall(paths, context, quiet, has("--delete-data"));
    // The name alone is not enough: a copy called "orva" in another folder goes on to install.
    if (context.executable && core::equals_ascii_lower(context.executable->filename().native(), "orva") &&
        is_install_dir(context.executable->parent_path(), paths.install_folder))
        return run_launcher(paths, context, arguments, quiet);
    return run_install(paths, context, quiet);
}

}  // namespace orva::installer
