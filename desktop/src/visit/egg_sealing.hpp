// Sealing the Outbox's changes as eggs into the clutch while the link to the phone is lost.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "visit/clutch.hpp"
#include "link/eggs.hpp"
#include "link/journal.hpp"

namespace orva::desktop {

/// What a sealing pass needs to know of the visit.
struct EggSealingContext {
    /// The Wallet's X25519 key from this visit's Hello; none before the first approval.
    std::optional<core::PublicKey32> egg_key;
    /// None when the program runs without a clutch.
    const Clutch* clutch = nullptr;
    bool strict_mode = false;
    bool guest_visit = false;
    /// 1, 6, 24 or 72.
    std::uint8_t egg_hours = 24;
    /// Unix seconds.
    std::uint64_t now = 0;
};

/// What a pass did.
struct SealedEggs {
    /// Changes that now have an egg, in sequence order, also those sealed before a failure.
    std::vector<std::uint64_t> sealed;
    /// Earlier changes of the same item whose eggs a newer one replaced (their files are wiped;
    /// they stay in the Outbox, which still sends them at the next connection).
    std::vector<std::uint64_t> replaced;
    /// The text of the failure that stopped the pass ("crumb storage is full", ...).
    std::optional<std::string> failure;
};

/// Seals every change of the Outbox whose sequence is not in `already_sealed` into the clutch,
/// holding the Outbox's lock for the pass. In strict mode, in a guest visit, or without an egg
/// key or a clutch nothing is sealed: the changes stay in memory, in the Outbox, only. When a put
/// replaces an item that an earlier egg of this identity also put, that earlier egg is wiped, so
/// that repeated saves of one item do not fill the clutch.
SealedEggs seal_outbox_as_eggs(core::SharedJournal& outbox, const std::set<std::uint64_t>& already_sealed,
                               const core::DeviceIdentity& identity, const EggSealingContext& context);

}  // namespace orva::desktop
