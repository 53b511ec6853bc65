// The tracker list built into the program.
#pragma once

#include <string_view>

namespace orva::core {

/// The built-in list text (115 lines ended by CR LF): comments and 108 "||domain^" entries of
/// well-known tracking and advertising domains; no phishing entry and no credit.
std::string_view built_in_tracker_list();

}  // namespace orva::core
