/*
 * Wraps the viewer data built into the program as string views, without copying.
 */
#include "share/viewer_files.hpp"

#include <cstddef>

namespace orva::core {

// Made at build time from viewer/ (core/CMakeLists.txt).
extern const char kViewerPage[];
// The arrays are declared without a bound, so sizeof cannot give their lengths.
extern const std::size_t kViewerPage_size;
extern const char kViewerScript[];
extern const std::size_t kViewerScript_size;
extern const char kViewerModule[];
extern const std::size_t kViewerModule_size;

std::string_view viewer_page() { return {kViewerPage, kViewerPage_size}; }
std::string_view viewer_script() { return {kViewerScript, kViewerScript_size}; }
// The explicit length matters here, because WebAssembly contains zero bytes.
std::string_view viewer_module() { return {kViewerModule, kViewerModule_size}; }

}  // namespace orva::core
