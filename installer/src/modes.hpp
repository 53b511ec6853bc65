// The four modes of `run_installer`, each in a file of its own, and the small helpers they share.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "install_paths.hpp"
#include "installer.hpp"

namespace orva::installer {

/// Writes the payload, the launcher, the version files, the desktop entry and the uninstall
/// record, then (unless quiet) starts Orva and says so.
ExitCode run_install(const InstallPaths& paths, InstallerContext& context, bool quiet);

/// Starts the current version (else the previous one) with `arguments` less every "--quiet".
ExitCode run_launcher(const InstallPaths& paths, InstallerContext& context, const std::vector<std::string>& arguments,
                      bool quiet);

/// "--uninstall": removes the desktop entry, the uninstall record, the data when asked to, and
/// the install folder.
ExitCode run_uninstall(const InstallPaths& paths, InstallerContext& context, bool quiet, bool delete_data);

/// "--remove <folder> [<process id>]": deletes the install folder once the named process ended.
ExitCode run_removal_step(const InstallPaths& paths, InstallerContext& context,
                          const std::vector<std::string>& arguments);

/// `pattern` with each "{}" replaced by the next value.
std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> values);

/// The system's words for an `Io` failure's errno (or a general text for other failures).
std::string system_error_text(const core::CoreError& error);

}  // namespace orva::installer
