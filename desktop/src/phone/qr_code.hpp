// The connection code's QR picture.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orva::desktop {

/// The text as a QR code (level M, raised when it still fits the same version) in an SVG image, as
/// a "data:image/svg+xml;base64," address; none when the text does not fit a QR code.
std::optional<std::string> qr_svg_data_url(std::string_view text);

}  // namespace orva::desktop
