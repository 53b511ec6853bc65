// The viewer that nearby links open in the receiver's browser, compiled into the program: the
// page, its script and the WebAssembly module that opens share packages.
#pragma once

#include <string_view>

namespace orva::core {

/// viewer.html, with the script's address "/s/viewer.js" still to be put under a share's token.
std::string_view viewer_page();
/// viewer.js, with "/s/orva_viewer.wasm" and "/v1/s/" still to be put under a share's token.
std::string_view viewer_script();
/// The WebAssembly module, served unchanged.
std::string_view viewer_module();

}  // namespace orva::core
