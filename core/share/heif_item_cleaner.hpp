// The items of a HEIF or AVIF file that hold Exif or XMP: found in the top-level "meta" box's item
// information and zeroed where its item locations say they lie.
#pragma once

#include <span>

#include "base/errors.hpp"
#include "share/iso_boxes.hpp"

namespace orva::core {

/// Zeroes in `cleaned` (a copy of `original`) every byte of the Exif and XMP items that the
/// top-level `meta` box lists; a "meta" without item information or locations is left alone.
/// `Format` when the boxes, the item entries or a blanked item's extents are broken.
Status clean_heif_items(ByteView original, std::span<std::uint8_t> cleaned, const IsoBox& meta);

}  // namespace orva::core
