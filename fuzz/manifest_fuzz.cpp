// Verifies arbitrary bytes as a manifest; the first half of the input is the document, the
// rest the signature. Canonical JSON written for what parses must read back to the same form.
#include <cstdlib>
#include <string>

#include "update/canonical_json.hpp"
#include "update/manifest.hpp"

using namespace orva::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t half = size / 2;
    std::vector<std::string> keys{"DzkarGMF7Zcnsoh5YrIyQR0AfCuWkkyGMA9SB5rSmEg="};
    auto manifest = verify_manifest(ByteView(data, half),
                                    std::string_view(reinterpret_cast<const char*>(data + half), size - half), keys);
    if (manifest) std::abort();  // the secret key of that public key was thrown away
    (void)decode_base64(std::string_view(reinterpret_cast<const char*>(data), size));

    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!json_nesting_within(text, 127)) return 0;
    auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) return 0;
    Bytes canonical;
    if (!write_canonical_json(document, canonical)) return 0;
    auto again = nlohmann::json::parse(canonical.begin(), canonical.end(), nullptr, false);
    if (again.is_discarded()) std::abort();
    Bytes twice;
    if (!write_canonical_json(again, twice) || twice != canonical) std::abort();
    return 0;
}
