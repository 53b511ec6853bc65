// The Briefcase commands of the UI page: adding a file in pieces (cleaned of hidden details
// before it leaves this computer), deleting files, storing the folder layout, previewing a file
// and opening it in full.
#pragma once

#include <cstdint>
#include <string>

#include "app/state.hpp"
#include "base/secret.hpp"

namespace orva::desktop {

/// The largest file this computer puts into the Briefcase: one Wallet write carries at most
/// this many bytes.
inline constexpr std::uint64_t kMaxBriefcaseFile = 16'777'216;
/// The largest thumbnail, decoded.
inline constexpr std::size_t kMaxThumbnail = 262'144;
/// The largest folders text.
inline constexpr std::size_t kMaxFoldersText = 65'536;
/// The largest image, text or office file shown in a preview.
inline constexpr std::uint64_t kMaxPreview = 8'388'608;

/// Shows the file with `item_id` in the preview with its bytes (none for the kinds the preview
/// shows without them).
void show_preview(AppState& state, std::uint32_t item_id, core::ByteView bytes);

/// "brief-full": the file in full, from its bytes here or read from the phone.
void open_briefcase_file(AppState& state, std::string_view argument);
/// "brief-open": a preview; a large picture on a slow link shows its thumbnail first, audio and
/// video play from the media address.
void preview_briefcase_file(AppState& state, std::string_view argument);

void command_brief_add(AppState& state, const std::string& argument, LoopControl& control);
void command_brief_add_data(AppState& state, const std::string& argument, LoopControl& control);
void command_brief_add_end(AppState& state, const std::string& argument, LoopControl& control);
void command_brief_add_cancel(AppState& state, const std::string& argument, LoopControl& control);
void command_brief_delete(AppState& state, const std::string& argument, LoopControl& control);
void command_brief_folders(AppState& state, const std::string& argument, LoopControl& control);
void command_brief_open(AppState& state, const std::string& argument, LoopControl& control);
void command_brief_full(AppState& state, const std::string& argument, LoopControl& control);

}  // namespace orva::desktop
