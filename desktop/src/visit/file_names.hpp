// Names of files that came from outside (Briefcase files), made safe to keep and numbered when
// they clash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orva::desktop {

/// A name that came from outside made safe to keep: last path component, every character an item
/// name may not hold replaced by "_", trimmed, no leading dots, at most 200 bytes; none when
/// nothing is left.
std::optional<std::string> clean_file_name(std::string_view name);

/// "stem (n).ext", or "name (n)" when the name has no "." after its first character.
std::string numbered_file_name(std::string_view name, std::uint64_t n);

}  // namespace orva::desktop
