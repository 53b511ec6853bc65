// What the shell keeps on disk between visits: the remembered phone, the local copy of Wallet
// items and the clutch of eggs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "visit/clutch.hpp"
#include "platform/linux/secret_protector.hpp"
#include "app/state.hpp"

namespace orva::desktop {

/// Takes the protector, the remembered phone's file and the clutch (none: the program runs
/// without one), loads a remembered phone, reads the local copy at `state.local_copy.path` (wiped
/// unless it is sound, fresh and the phone is remembered) and wipes expired eggs.
void open_visit_stores(AppState& state, std::shared_ptr<SecretProtector> protector,
                       std::optional<std::filesystem::path> pairing_path, std::optional<Clutch> clutch);

/// The program's own: the user's protector, "pairing.bin", "cache.bin" and "crumbs" in the data
/// folder.
void open_default_visit_stores(AppState& state);

}  // namespace orva::desktop
