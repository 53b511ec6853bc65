// Test fixture: a throwaway per-user data home, a payload whose program is the stand-in, a
// prompt that records what it is told and answers from a list, and waits that are only counted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_paths.hpp"
#include "installer.hpp"
#include "support/temp_dir.hpp"

namespace orva::installer::test {

/// A built program of this folder (the stand-in, the test setup, the real setup).
std::filesystem::path built_program(const std::string& name);

/// Reads a whole file as text ("" when it is missing).
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

/// Every file and folder under `root`, relative, with each file's bytes: for "nothing changed".
std::vector<std::pair<std::string, std::string>> snapshot(const std::filesystem::path& root);

class RecordingPrompt final : public UserPrompt {
public:
    struct Told {
        MessageKind kind;
        std::string text;
    };
    void tell(MessageKind kind, const std::string& text) override;
    bool ask_yes_no(const std::string& text, bool warning) override;

    std::vector<Told> told;
    std::vector<std::pair<std::string, bool>> asked;
    std::deque<bool> answers;  // a question without an answer here fails the test
    /// Runs at each tell, while the installer waits for the message to close.
    std::function<void(const std::string&)> on_tell;
};

/// A stand-in started from a given file that runs until its standard input closes.
class WaitingProgram {
public:
    explicit WaitingProgram(const std::filesystem::path& program);
    ~WaitingProgram();
    WaitingProgram(const WaitingProgram&) = delete;
    WaitingProgram& operator=(const WaitingProgram&) = delete;
    pid_t pid() const { return pid_; }
    /// Closes its input and waits for it to end.
    void stop();

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

class InstallerTest : public ::testing::Test {
protected:
    InstallerTest();
    ~InstallerTest() override;

    /// Runs the installer with these arguments as the program at `context.executable`.
    ExitCode run(const std::vector<std::string>& arguments);
    /// Waits for every program the run started (they are this process's children).
    void reap_children();
    /// The lines the stand-in recorded: its working folder and arguments, tab-separated.
    std::vector<std::string> started_lines() const;
    /// Installs quietly, as the setup program at `setup_`.
    void install_quietly();
    /// Runs the installer as the launcher copied into the install folder.
    void act_as_launcher();

    orva::test::TempDir home_;
    std::filesystem::path data_home_;
    InstallPaths paths_;
    std::filesystem::path setup_;  // the "setup program": a copy of the stand-in
    std::string program_bytes_;    // the payload's program: the stand-in
    std::string feed_ = "https://updates.example/updates\r\n";
    std::string key_ = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=\r\n";
    std::string filter_ = "filter module\n";
    std::vector<PayloadFile> payload_;
    RecordingPrompt prompt_;
    std::vector<std::chrono::milliseconds> waits_;
    InstallerContext context_;
    std::filesystem::path record_;
};

}  // namespace orva::installer::test
