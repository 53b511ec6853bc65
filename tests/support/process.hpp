// Test helper: runs an outside program (dnspython, openssl, curl) and collects its output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orva::test {

struct ProcessResult {
    int exit_code = -1;
    std::string out;
};

/// Runs `argv` (argv[0] is a path or a name on PATH) with `input` on its standard input and
/// returns its exit code and standard output; standard error goes to ours.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "");

/// The source tree (from ORVA_SOURCE_DIR, else the current folder).
std::filesystem::path source_dir();

/// A fresh private folder under the system's temporary folder.
std::filesystem::path make_temp_dir();

}  // namespace orva::test
