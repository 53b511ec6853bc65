// The nearby server's request-head reader never crashes, and a GET it accepts has a target that
// starts at the root and holds none of "#", "%", "?" and "\".
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "share/nearby_request.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const RequestHead head = parse_request_head(input);
    if (head.kind == RequestHead::Kind::Get) {
        const std::string& target = head.target;
        if (target.empty() || target.size() > 200 || target.front() != '/' ||
            target.find_first_of("#%?\\") != std::string::npos) {
            std::abort();
        }
    }
    if (head.kind != RequestHead::Kind::Incomplete && input.find("\r\n\r\n") == std::string_view::npos &&
        size < 4'096 && head.kind != RequestHead::Kind::Bad) {
        std::abort();
    }
    return 0;
}
