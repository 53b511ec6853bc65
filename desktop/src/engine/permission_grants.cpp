/*
 * Keeps an end time for each (site, kind) pair and answers from it whether a permission may be
 * used now. The label lookup doubles as the list of grantable kinds, so granting, checking and
 * listing all consult it. Ended grants are skipped when read, and stay in the map until replaced,
 * revoked or cleared.
 */
#include "engine/permission_grants.hpp"

namespace orva::desktop {

std::optional<std::string> permission_label(std::uint32_t kind) {
    switch (static_cast<PermissionKind>(kind)) {
        case PermissionKind::Microphone: return "microphone";
        case PermissionKind::Camera: return "camera";
        case PermissionKind::Location: return "location";
        case PermissionKind::ClipboardRead: return "clipboard (to read what you copied)";
        default: return std::nullopt;
    }
}

void PermissionGrants::grant(const std::string& site, std::uint32_t kind) {
    if (site.empty() || !permission_label(kind)) return;  // nothing that could ever be allowed
    // The clock is read before locking, so the injected function does not run under the mutex.
    auto end = clock_() + kPermissionGrantLasts;
    std::lock_guard lock(mutex_);
    ends_[{site, kind}] = end;
}

void PermissionGrants::revoke(const std::string& site, std::uint32_t kind) {
    std::lock_guard lock(mutex_);
    ends_.erase({site, kind});
}

void PermissionGrants::clear() {
    std::lock_guard lock(mutex_);
    ends_.clear();
}

bool PermissionGrants::allows(const std::string& site, std::uint32_t kind) const {
    if (site.empty() || !permission_label(kind)) return false;
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto it = ends_.find({site, kind});
    // The end itself is excluded: exactly 3600 seconds after granting, the answer is already
    // false.
    return it != ends_.end() && it->second > now;
}

std::vector<PermissionGrantRow> PermissionGrants::list() const {
    auto now = clock_();
    std::vector<PermissionGrantRow> rows;
    std::lock_guard lock(mutex_);
    for (const auto& [key, end] : ends_) {
        auto label = permission_label(key.second);
        if (end <= now || !label) continue;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
        // Adding 59 rounds whole seconds up: 61 gives 120 / 60 = 2, 3600 gives 60.
        rows.push_back({key.first, *label, key.second, static_cast<std::uint32_t>((seconds + 59) / 60)});
    }
    return rows;  // the map's order is site bytes, then kind
}

}  // namespace orva::desktop
