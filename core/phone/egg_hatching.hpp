// Hatching an egg a computer delivers: opening it with the Wallet's key, checking it against the
// browser that sealed it and the delivering session's scope, and applying its change. The caller
// holds the Wallet lock.
#pragma once

#include <cstdint>

#include "phone/change_commit.hpp"
#include "base/errors.hpp"
#include "phone/item_scope.hpp"
#include "base/secret.hpp"
#include "wallet/vault.hpp"

namespace orva::core {

/// The CrumbAck statuses.
inline constexpr std::uint8_t kCrumbApplied = 0;
inline constexpr std::uint8_t kCrumbNotNewer = 1;
inline constexpr std::uint8_t kCrumbRefused = 2;

struct HatchResult {
    std::uint8_t status = kCrumbRefused;
    std::uint32_t item_id = 0;  // 0 for a refused egg
};

/// Opens and applies one egg for the browser that sealed it. A guest session, an egg that does
/// not open or parse, one whose header does not match its entry, and a change outside the
/// delivering session's scope are refused; an egg at or below its browser's last applied
/// sequence is not newer. A failure to read the host state or to store the change is returned
/// (the Wallet's unsaved changes undone).
Result<HatchResult> hatch_egg(Vault& vault, const WalletKey& key, const SessionScope& scope, ByteView egg,
                              std::uint64_t now);

}  // namespace orva::core
