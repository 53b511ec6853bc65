/*
 * Gives Outbox changes that have no egg yet a sealed file in the clutch, walking the journal under
 * its lock. Each change is sealed, saved and only then used to wipe earlier eggs it makes
 * redundant. The first failure ends the pass, and the result keeps what was done before it. The
 * journal is only read here.
 */
#include "visit/egg_sealing.hpp"

#include <mutex>

namespace orva::desktop {

namespace {

/// Whether `later` holds the whole of what `earlier` wrote: both put the same item.
bool replaces(const core::JournalEntry& later, const core::JournalEntry& earlier) {
    // A delete on either side never counts, so an egg that carries a delete is not wiped here and
    // wipes none.
    return !later.is_delete && !earlier.is_delete && later.item_id == earlier.item_id &&
           later.item_class == earlier.item_class && later.name == earlier.name;
}

}  // namespace

SealedEggs seal_outbox_as_eggs(core::SharedJournal& outbox, const std::set<std::uint64_t>& already_sealed,
                               const core::DeviceIdentity& identity, const EggSealingContext& context) {
    SealedEggs result;
    if (!context.egg_key || !context.clutch || context.strict_mode || context.guest_visit) return result;
    const std::uint64_t lifetime = std::uint64_t{context.egg_hours} * 3600;

    std::lock_guard lock(outbox.mutex);
    const auto& entries = outbox.journal.entries;
    // The eggs of this identity that are still on the disk, by sequence.
    std::set<std::uint64_t> with_egg(already_sealed.begin(), already_sealed.end());
    std::set<std::uint64_t> gone;
    for (const auto& [sequence, entry] : entries) {
        if (already_sealed.contains(sequence)) continue;
        auto crumb = core::seal_entry_as_egg(entry, *context.egg_key, identity, lifetime, context.now);
        if (!crumb) {
            result.failure = crumb.error().display();
            break;
        }
        auto saved = save_crumb(*context.clutch, *crumb, *context.egg_key);
        core::wipe(*crumb);
        if (saved) {
            result.failure = *saved;
            break;
        }
        result.sealed.push_back(sequence);
        // Say 3, 5 and 8 put one item: saving 5 wipes 3, then saving 8 wipes only 5, because 3 is
        // in `gone`. An egg whose change has left the Outbox cannot be compared and stays.
        for (auto earlier : with_egg) {
            if (earlier >= sequence || gone.contains(earlier)) continue;
            auto it = entries.find(earlier);
            if (it == entries.end() || !replaces(entry, it->second)) continue;
            gone.insert(earlier);
            // A failed deletion is not reported as replaced, nor tried again in this pass.
            if (!delete_crumb(*context.clutch, identity.device_id, earlier)) result.replaced.push_back(earlier);
        }
        with_egg.insert(sequence);
    }
    return result;
}

}  // namespace orva::desktop
