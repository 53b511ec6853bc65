// Every text the installer, launcher and uninstaller show, in their one place.
#pragma once

#include <string_view>

namespace orva::installer::text {

inline constexpr std::string_view kNoDataHome =
    "Linux did not say where programs for this user go (XDG_DATA_HOME or HOME), so Orva was not installed.";
inline constexpr std::string_view kNoRelease = "This setup carries no Orva release (it was built for tests).";
/// The installed version, then this setup's.
inline constexpr std::string_view kNewerInstalled =
    "Orva {} is already installed, which is newer than this setup ({}). To use an older version, open Orva's "
    "Diagnostics page and, under Updates, choose Go back.";
inline constexpr std::string_view kOpenWhileInstalling = "Orva is open. Close it, then run the setup again.";
/// The system's error text.
inline constexpr std::string_view kInstallFailed = "Orva could not be installed ({}).";
/// The version, then one of the two menu texts and, when the uninstall record was not made, the third.
inline constexpr std::string_view kInstalled = "Orva {} is installed for you on this computer.";
inline constexpr std::string_view kInMenu = " Find it in your applications menu.";
inline constexpr std::string_view kNoMenuEntry =
    " The applications menu entry could not be made: open Orva in its folder.";
inline constexpr std::string_view kNoUninstallRecord =
    " It could not be added to the list of apps; to remove it later, run Orva --uninstall.";

/// The system's error text.
inline constexpr std::string_view kCouldNotStart = "Orva could not start ({}).";
inline constexpr std::string_view kProgramMissing = "Orva's program is missing. Run Orva's setup again to repair it.";

inline constexpr std::string_view kNotInstalled = "Orva is not installed for this user.";
inline constexpr std::string_view kRemoveQuestion = "Remove Orva from this computer?";
inline constexpr std::string_view kOpenWhileRemoving = "Orva is open. Close it, then remove it again.";
inline constexpr std::string_view kDeleteDataQuestion =
    "Also delete this computer's Orva data?\n\nThis is what Orva keeps here: eggs waiting to reach your phone "
    "(changes not yet saved to your Wallet), a remembered phone, an opt-in saved copy, and tracker-list updates. "
    "Your Wallet itself is on your phone and is not touched.\n\nChoose No to keep it for a later install.";
inline constexpr std::string_view kRemoved = "Orva has been removed from this computer.";
/// The system's error text, then the install folder.
inline constexpr std::string_view kFolderLeft = "Orva was mostly removed, but its folder could not be deleted ({}): {}";
/// The system's error text, then the data folder.
inline constexpr std::string_view kDataLeft = "Orva was removed, but some of its data could not be deleted ({}): {}";

}  // namespace orva::installer::text
