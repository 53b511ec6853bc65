// What the shell holds of the local copy of Wallet items ("cache.bin"): the copy's header across
// visits, and for one visit the cache key the phone handed over, the typed passphrase and the marks
// the UI shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/unix_time.hpp"
#include "base/secret.hpp"
#include "wallet/hostcache.hpp"

namespace orva::desktop {

struct LocalCopyState {
    /// "cache.bin" in the data folder; none when no data folder is known. Tests put in their own.
    std::optional<std::filesystem::path> path;
    /// Unix seconds, for the copy's 7-day lifetime; tests put in their own.
    std::function<std::uint64_t()> unix_clock = [] { return unix_now(); };
    /// The header of the copy on disk: present means a copy is kept (the Reduced privacy level).
    std::optional<core::HostCacheHeader> host_cache;

    // Renewed at the end of every visit.
    /// The cache key from this computer's key item in the Wallet, as handed over in this visit.
    std::optional<core::Key32> local_copy_key;
    /// The passphrase the owner typed in this visit.
    std::optional<core::SecretString> local_copy_passphrase;
    /// Sign-ins go into the copy.
    bool local_copy_has_logins = false;
    /// The copy waits for its passphrase: none was typed yet, or the last one did not open it.
    bool local_copy_needs_passphrase = false;
    /// The copy was opened or made in this visit: only such a copy is sealed again when the visit
    /// ends, so that a copy that never opened keeps its passphrase and its sign-ins.
    bool opened_in_visit = false;
};

}  // namespace orva::desktop
