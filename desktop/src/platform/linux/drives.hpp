// The removable drives: mount points of block devices the kernel marks removable.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orva::desktop {

/// Where the mount table and the kernel's device tree are read from (tests use their own).
struct DriveSources {
    std::filesystem::path mountinfo = "/proc/self/mountinfo";
    std::filesystem::path sys = "/sys";
};

/// The mount points of removable block devices (a partition counts when its disk is removable),
/// sorted, each once.
std::vector<std::string> removable_drives(const DriveSources& sources = {});

/// A removable drive and what its Orva Portable header (if any) says.
struct RemovableDrive {
    std::string root;
    std::optional<std::string> portable_id;
    bool opens_with_passphrase = false;
    bool opens_with_phone = false;
    bool operator==(const RemovableDrive&) const = default;
};

/// The removable drives with their Portable headers, read again only when a few seconds have
/// passed, so a state push after every event neither lists the drives nor reads their headers
/// each time.
class DriveLister {
public:
    using Clock = std::chrono::steady_clock;
    explicit DriveLister(DriveSources sources = {}, std::chrono::milliseconds refresh = std::chrono::seconds(3))
        : sources_(std::move(sources)), refresh_(refresh) {}

    /// The list, read again when it is older than the refresh interval.
    const std::vector<RemovableDrive>& drives(Clock::time_point now);
    /// The list as last read.
    const std::vector<RemovableDrive>& cached() const { return drives_; }

private:
    DriveSources sources_;
    std::chrono::milliseconds refresh_;
    std::optional<Clock::time_point> read_at_;
    std::vector<RemovableDrive> drives_;
};

}  // namespace orva::desktop
