/*
 * Draws text as a QR code that a page can show straight from a data address. libqrencode chooses
 * the version at level M, the level is then raised while the version stays the same, and each dark
 * module becomes one unit square of a single SVG path.
 */
#include "phone/qr_code.hpp"

#include <memory>

#include <qrencode.h>

#include "base/base64.hpp"

namespace orva::desktop {

std::optional<std::string> qr_svg_data_url(std::string_view text) {
    struct Free {
        void operator()(QRcode* code) const { QRcode_free(code); }
    };
    using Code = std::unique_ptr<QRcode, Free>;
    std::string data(text);
    auto encode = [&](int version, QRecLevel level) {
        // The string call stops at the first NUL byte, so text containing one goes through the
        // call that takes a length.
        if (data.find('\0') != std::string::npos)
            return Code(QRcode_encodeData(static_cast<int>(data.size()),
                                          reinterpret_cast<const unsigned char*>(data.data()), version, level));
        return Code(QRcode_encodeString(data.c_str(), version, level, QR_MODE_8, 1));
    };
    // Version 0 lets the library pick the smallest version that fits.
    Code code = encode(0, QR_ECLEVEL_M);
    if (!code) return std::nullopt;
    // A higher level is taken when the data still fits the version that level M needed.
    for (auto level : {QR_ECLEVEL_Q, QR_ECLEVEL_H}) {
        Code higher = encode(code->version, level);
        if (!higher || higher->version != code->version) break;
        code = std::move(higher);
    }
    int s = code->width;
    // Four blank modules on each side form the quiet zone scanners need: a 21-module code gives a
    // 29-unit picture.
    int n = s + 8;
    std::string path;
    for (int y = 0; y < s; ++y)
        for (int x = 0; x < s; ++x)
            if (code->data[y * s + x] & 1) {
                path += 'M';
                path += std::to_string(x + 4);
                path += ',';
                path += std::to_string(y + 4);
                path += "h1v1h-1z";
            }
    auto side = std::to_string(n);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
                      "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side +
                      "\" fill=\"white\"/><path d=\"" + path + "\" fill=\"black\"/></svg>";
    return "data:image/svg+xml;base64," + core::base64_encode(core::as_bytes(svg));
}

}  // namespace orva::desktop
