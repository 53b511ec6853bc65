// Where the installer puts things for the current user: the install folder, the desktop entry
// that the applications menu shows, the uninstall record and the per-user data folder.
#pragma once

#include <filesystem>
#include <optional>

namespace orva::installer {

/// The launcher's file name in the install folder, and the program's in a version folder.
inline constexpr const char* kLauncherName = "Orva";
inline constexpr const char* kProgramName = "orva";

struct InstallPaths {
    std::filesystem::path data_home;         // $XDG_DATA_HOME, else ~/.local/share
    std::filesystem::path install_folder;    // <data home>/Programs/Orva
    std::filesystem::path launcher;          // <install folder>/Orva
    std::filesystem::path desktop_entry;     // <data home>/applications/orva.desktop
    std::filesystem::path uninstall_record;  // <data home>/Programs/Orva.uninstall
    std::filesystem::path data_folder;       // <data home>/Orva
};

/// The paths under a per-user data home.
InstallPaths install_paths(const std::filesystem::path& data_home);

/// The per-user data home as the program's own data folder is found: `$XDG_DATA_HOME` when it is
/// an absolute path, else ~/.local/share; none when neither is known.
std::optional<std::filesystem::path> data_home_from_environment();

/// The path with every symbolic link, "." and ".." resolved as far as it exists (the rest kept
/// as written), for comparing folders exactly.
std::filesystem::path resolved_path(const std::filesystem::path& path);

/// True when `folder` is the install folder (both resolved and compared exactly, byte for byte)
/// and the install folder ends with the components "Programs" and "Orva".
bool is_install_dir(const std::filesystem::path& folder, const std::filesystem::path& install_folder);

/// True when `path` lies inside `folder` (both resolved; compared by components).
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace orva::installer
