// orva_setup: the per-user installer, launcher and uninstaller of Orva. The payload it carries is
// linked in beside this file.
#include <algorithm>
#include <thread>

#include <unistd.h>

#include "install_paths.hpp"
#include "language.hpp"
#include "installer.hpp"
#include "update/install_folder.hpp"

namespace orva::installer {

int installer_main(int argc, char** argv) {
    auto prompt = desktop_user_prompt();
    InstallerContext context;
    context.data_home = data_home_from_environment();
    context.executable = core::running_executable();
    context.payload = installer_payload();
    context.prompt = prompt.get();
    context.wait = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    context.self = ::getpid();
    context.spanish = system_speaks_spanish();
    std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    return static_cast<int>(run_installer(arguments, context));
}

}  // namespace orva::installer

int main(int argc, char** argv) { return orva::installer::installer_main(argc, argv); }
