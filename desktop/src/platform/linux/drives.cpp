/*
 * Finds mounted removable drives by looking up each mount's device number in sysfs. `DriveLister`
 * puts the Portable header's facts beside each mount point and keeps the list between refreshes,
 * because its callers ask often.
 */
#include "platform/linux/drives.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "wallet/portable.hpp"

namespace orva::desktop {

namespace fs = std::filesystem;

namespace {

/// The mount table writes " ", tab, newline and "\" as three octal digits after a "\".
std::string unescape_mount_point(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Turns "/media/My\040Disk" into "/media/My Disk". A backslash without three octal digits
        // after it is kept as it stands.
        if (text[i] == '\\' && i + 3 < text.size() + 1) {
            auto digits = text.substr(i + 1, 3);
            if (digits.size() == 3 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool reads_one(const fs::path& file) {
    std::ifstream in(file);
    std::string value;
    return in >> value && value == "1";
}

bool is_removable(const DriveSources& sources, const std::string& device) {
    std::error_code error;
    // Resolving the link leads to the device's real folder, where a partition lies inside its
    // disk's folder.
    fs::path node = fs::canonical(sources.sys / "dev" / "block" / device, error);
    if (error) return false;
    if (fs::exists(node / "removable")) return reads_one(node / "removable");
    // A partition has no "removable" file of its own, so the parent disk's is read: sdb1 asks sdb.
    if (fs::exists(node / "partition")) return reads_one(node.parent_path() / "removable");
    return false;
}

}  // namespace

std::vector<std::string> removable_drives(const DriveSources& sources) {
    std::vector<std::string> out;
    std::ifstream table(sources.mountinfo);
    std::string line;
    while (std::getline(table, line)) {
        // The first five fields are the mount's id, its parent's id, the major:minor device
        // number, the root and the mount point.
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
        if (device.starts_with("0:")) continue;  // no block device behind it
        if (!is_removable(sources, device)) continue;
        out.push_back(unescape_mount_point(mount_point));
    }
    std::sort(out.begin(), out.end());
    // `unique` drops only neighbours, so the sort must come first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

const std::vector<RemovableDrive>& DriveLister::drives(Clock::time_point now) {
    // Reads on the first call, after the interval, and when `now` lies before the last reading.
    // The returned reference shows the new list after a refresh.
    if (!read_at_ || now - *read_at_ >= refresh_ || now < *read_at_) {
        drives_.clear();
        for (auto& root : removable_drives(sources_)) {
            RemovableDrive drive{root, core::portable_drive_id(root), false, false};
            // A drive without a readable header stays listed with both flags false.
            if (auto methods = core::portable_unlock_methods(root)) {
                drive.opens_with_passphrase = methods->passphrase;
                drive.opens_with_phone = methods->phone;
            }
            drives_.push_back(std::move(drive));
        }
        read_at_ = now;
    }
    return drives_;
}

}  // namespace orva::desktop
