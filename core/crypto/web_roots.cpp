/*
 * Exposes linked-in PEM text as a view, its length from a separate symbol.
 */
#include "crypto/web_roots.hpp"

#include <cstddef>

namespace orva::core {

extern const char kWebRootsPem[];
extern const std::size_t kWebRootsPem_size;

std::string_view built_in_web_roots() { return {kWebRootsPem, kWebRootsPem_size}; }

}  // namespace orva::core
