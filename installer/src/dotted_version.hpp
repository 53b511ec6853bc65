// The installer's own reading of version texts: one to four dot-separated numbers, so that it can
// tell an older or newer install from its own version whatever the form of "current.txt".
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orva::installer {

/// The version this setup installs; it names the version folder and goes into "current.txt".
inline constexpr std::string_view kInstallerVersion = "0.2.1";

/// The numbers of a text of 1 to 4 parts separated by ".", each part 1 to 9 ASCII digits; none
/// for anything else (an empty part, a sign, a blank, a fifth part).
std::optional<std::vector<std::uint64_t>> parse_dotted_version(std::string_view text);

/// Versions compare part by part from the left; when one is the beginning of the other, the
/// shorter is the smaller (1.2 is older than 1.2.0).
inline std::strong_ordering compare_dotted_versions(const std::vector<std::uint64_t>& a,
                                                    const std::vector<std::uint64_t>& b) {
    return a <=> b;
}

}  // namespace orva::installer
