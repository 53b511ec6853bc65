// Test helper: a small HTTPS file server on 127.0.0.1 with a certificate of the test CA. It
// answers GET requests from a table of paths (status, body, extra header lines) and 404 for
// anything else, and logs the paths asked for.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/net.hpp"

namespace orva::test {

class HttpsFiles {
public:
    explicit HttpsFiles(const TestCa& ca);
    ~HttpsFiles();

    /// "https://127.0.0.1:<port>".
    std::string base() const;
    void put(const std::string& path, std::string body, int status = 200, std::string headers = "");
    void remove(const std::string& path);
    /// The paths asked for, in order.
    std::vector<std::string> requests() const;
    /// The User-Agent header of the last request.
    std::string last_user_agent() const;

private:
    struct Answer {
        int status;
        std::string body, headers;
    };
    void serve(int fd);

    const TestCa& ca_;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    std::string user_agent_;
    std::unique_ptr<LoopbackServer> server_;
};

}  // namespace orva::test
