// The public web roots that Orva's own HTTPS clients trust, embedded in the program.
#pragma once

#include <string_view>

namespace orva::core {

/// The PEM bundle of public web root certificates made at build time from the system's
/// Mozilla roots.
std::string_view built_in_web_roots();

}  // namespace orva::core
