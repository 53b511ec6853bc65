// Every text the installer, launcher and uninstaller show, in English and Spanish, in their one place.
#pragma once

#include <array>
#include <string_view>

namespace orva::installer::text {

/// A text in English and in Spanish, each with "{}" for the same values in the same order.
struct InstallerText {
    // One list of values fills whichever language is chosen, so both strings need the same
    // placeholders in the same order. Swapping them in the Spanish kFolderLeft would put the
    // folder inside the parentheses and the error after the colon.
    std::string_view english;
    std::string_view spanish;
};

// Ends every mode, not just an install: without a data home there are no install paths to work on,
// so "--uninstall" and "--remove" show it too and fail.
inline constexpr InstallerText kNoDataHome{
    "Linux did not say where programs for this user go (XDG_DATA_HOME or HOME), so Orva was not installed.",
    "Linux no indicó dónde van los programas de este usuario (XDG_DATA_HOME o HOME), así que Orva no se instaló."};
// Shown when the payload has no "orva" row. The run stops before it creates the install folder.
inline constexpr InstallerText kNoRelease{
    "This setup carries no Orva release (it was built for tests).",
    "Este instalador no lleva ninguna versión de Orva (se preparó para pruebas)."};
/// The installed version, then this setup's.
inline constexpr InstallerText kNewerInstalled{
    "Orva {} is already installed, which is newer than this setup ({}). To use an older version, open Orva's "
    "Diagnostics page and, under Updates, choose Go back.",
    "Orva {} ya está instalado y es más nuevo que este instalador ({}). Para usar una versión anterior, abre la página de Diagnóstico de Orva y, en Actualizaciones, elige Volver atrás."};
// Has no placeholder and names the step to repeat, which is why removal has its own text,
// kOpenWhileRemoving.
inline constexpr InstallerText kOpenWhileInstalling{"Orva is open. Close it, then run the setup again.",
                                                    "Orva está abierto. Ciérralo y vuelve a ejecutar el instalador."};
/// The system's error text.
inline constexpr InstallerText kInstallFailed{"Orva could not be installed ({}).", "No se pudo instalar Orva ({})."};
/// The version, then one of the two menu texts and, when the uninstall record was not made, the third.
inline constexpr InstallerText kInstalled{"Orva {} is installed for you on this computer.",
                                          "Orva {} está instalado para ti en este ordenador."};
// Begins with a space because it is joined straight onto kInstalled: "...on this computer. Find it
// in your applications menu."
inline constexpr InstallerText kInMenu{" Find it in your applications menu.",
                                       " Lo encontrarás en el menú de aplicaciones."};
// Takes the place of kInMenu. A missing menu entry does not fail the install, so this still
// follows kInstalled and the exit code stays Done.
inline constexpr InstallerText kNoMenuEntry{
    " The applications menu entry could not be made: open Orva in its folder.",
    " No se pudo crear la entrada del menú de aplicaciones: abre Orva desde su carpeta."};
// Comes last, after either menu text, so it too needs its leading space. "--uninstall" is an
// argument the program reads and stays the same in both languages.
inline constexpr InstallerText kNoUninstallRecord{
    " It could not be added to the list of apps; to remove it later, run Orva --uninstall.",
    " No se pudo añadir a la lista de aplicaciones; para quitarlo más adelante, ejecuta Orva --uninstall."};

/// The system's error text.
inline constexpr InstallerText kCouldNotStart{"Orva could not start ({}).", "Orva no pudo iniciarse ({})."};
// The launcher says this only when neither current.txt nor previous.txt leads to a program file.
// If one was found but would not start, kCouldNotStart is shown instead. A launch during removal,
// after "versions" was moved aside, ends here too.
inline constexpr InstallerText kProgramMissing{
    "Orva's program is missing. Run Orva's setup again to repair it.",
    "Falta el programa de Orva. Vuelve a ejecutar el instalador de Orva para repararlo."};

// Information rather than an error, with exit code Done. It needs both current.txt and the
// launcher to be known missing; a file whose state cannot be read counts as installed.
inline constexpr InstallerText kNotInstalled{"Orva is not installed for this user.",
                                             "Orva no está instalado para este usuario."};
// Asked before anything is touched, and skipped by a quiet run. With no display the answer is no,
// so an uninstall then needs "--quiet" to go ahead.
inline constexpr InstallerText kRemoveQuestion{"Remove Orva from this computer?", "¿Quitar Orva de este ordenador?"};
// Comes after the user agreed to the removal but before "versions" is moved, so closing Orva and
// starting over finds the install whole.
inline constexpr InstallerText kOpenWhileRemoving{"Orva is open. Close it, then remove it again.",
                                                  "Orva está abierto. Ciérralo y vuelve a quitarlo."};
// By now "versions" has been moved aside, so No keeps only the data and does not stop the removal.
// A quiet run never asks and goes by its delete_data argument instead.
inline constexpr InstallerText kDeleteDataQuestion{
    "Also delete this computer's Orva data?\n\nThis is what Orva keeps here: eggs waiting to reach your phone "
    "(changes not yet saved to your Wallet), a remembered phone, an opt-in saved copy, and tracker-list updates. "
    "Your Wallet itself is on your phone and is not touched.\n\nChoose No to keep it for a later install.",
    "¿Borrar también los datos de Orva de este ordenador?\n\nEsto es lo que Orva guarda aquí: huevos que esperan llegar a tu teléfono (cambios aún no guardados en tu Cartera), un teléfono recordado, una copia guardada si la activaste y actualizaciones de la lista de rastreadores. Tu Cartera está en tu teléfono y no se toca.\n\nElige No para conservarlos para una instalación posterior."};
// Said only when the folder and any data to be deleted are both gone, and only by an uninstaller
// that ran from the install folder. A copy started elsewhere finishes without it.
inline constexpr InstallerText kRemoved{"Orva has been removed from this computer.",
                                        "Orva se ha quitado de este ordenador."};
/// The system's error text, then the install folder.
inline constexpr InstallerText kFolderLeft{
    "Orva was mostly removed, but its folder could not be deleted ({}): {}",
    "Orva se quitó casi por completo, pero no se pudo borrar su carpeta ({}): {}"};
/// The system's error text, then the data folder.
inline constexpr InstallerText kDataLeft{"Orva was removed, but some of its data could not be deleted ({}): {}",
                                         "Orva se quitó, pero no se pudieron borrar algunos de sus datos ({}): {}"};

/// Every text, for the check that each has its Spanish.
inline constexpr std::array kEveryText{
    &kNoDataHome,     &kNoRelease,    &kNewerInstalled, &kOpenWhileInstalling, &kInstallFailed,
    &kInstalled,      &kInMenu,       &kNoMenuEntry,    &kNoUninstallRecord,   &kCouldNotStart,
    &kProgramMissing, &kNotInstalled, &kRemoveQuestion, &kOpenWhileRemoving,   &kDeleteDataQuestion,
    &kRemoved,        &kFolderLeft,   &kDataLeft};

}  // namespace orva::installer::text
