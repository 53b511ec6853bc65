/*
 * Derives each installer path from one data home and answers whether two paths mean the same
 * folder or one contains the other. Both questions go through resolved_path, so links and ".." do
 * not change the answer.
 */
#include "install_paths.hpp"

#include <algorithm>
#include <iterator>

#include "platform/linux/folders.hpp"

namespace orva::installer {

namespace fs = std::filesystem;

InstallPaths install_paths(const fs::path& data_home) {
    InstallPaths paths;
    paths.data_home = data_home;
    paths.install_folder = data_home / "Programs" / "Orva";
    paths.launcher = paths.install_folder / kLauncherName;
    paths.desktop_entry = data_home / "applications" / "orva.desktop";
    paths.uninstall_record = data_home / "Programs" / "Orva.uninstall";
    paths.data_folder = data_home / "Orva";
    return paths;
}

std::optional<fs::path> data_home_from_environment() {
    // The browser's data folder is "Orva" inside the data home: one rule for both programs.
    auto data = desktop::app_data_folder();
    if (!data) return std::nullopt;
    return data->parent_path();
}

fs::path resolved_path(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    // When the file system cannot be asked, only the text is tidied and links stay unresolved.
    if (error) return path.lexically_normal();
    // weakly_canonical keeps a trailing separator of the part that does not exist.
    if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path())
        resolved = resolved.parent_path();
    return resolved;
}

bool is_install_dir(const fs::path& folder, const fs::path& install_folder) {
    fs::path named = install_folder.lexically_normal();
    // A trailing slash leaves an empty last component, which would fail the name test below.
    if (!named.has_filename()) named = named.parent_path();
    // The names are tested on the path as given, before links are resolved.
    if (named.filename() != "Orva" || named.parent_path().filename() != "Programs") return false;
    return resolved_path(folder) == resolved_path(install_folder);
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
    fs::path inner = resolved_path(path), outer = resolved_path(folder);
    auto outer_parts = std::distance(outer.begin(), outer.end());
    // Equal length means at best the folder itself, which is not inside. It also ensures that
    // inner has enough components for the comparison below.
    if (std::distance(inner.begin(), inner.end()) <= outer_parts) return false;
    // Whole components are compared, so /a/Orva2/x is not inside /a/Orva.
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace orva::installer
