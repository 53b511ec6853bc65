// Test helper: an outside program (openssl s_server) run in the background with its standard
// input at the test's hand and its output (standard output and error) collected as it comes.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace orva::test {

class InteractiveProcess {
public:
    explicit InteractiveProcess(const std::vector<std::string>& argv);
    ~InteractiveProcess();
    InteractiveProcess(const InteractiveProcess&) = delete;
    InteractiveProcess& operator=(const InteractiveProcess&) = delete;

    bool started() const { return pid_ > 0; }
    /// Writes to the program's standard input.
    bool write(std::string_view text);
    /// Waits until the output so far contains `text`.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    /// Everything the program printed so far.
    std::string output() const;
    /// Ends the program at once (SIGKILL), as a server that dies mid-stream.
    void kill();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string output_;
};

}  // namespace orva::test
