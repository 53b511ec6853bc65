// Every Wallet item record decoder. Whatever decodes must encode back to the very same bytes
// (the notes have no encoder here).
#include <cstdlib>

#include "wallet/records.hpp"

using namespace orva::core;

namespace {

// Skips input the decoder refuses; otherwise encodes the value and compares it with the input.
// This catches a decoder that accepts two spellings of one value: if it ignored a trailing byte,
// 11 input bytes would come back as 10 and abort.
template <typename Value, typename Encode>
void same_again(const Result<Value>& decoded, Encode encode, ByteView input) {
    if (!decoded) return;
    auto encoded = encode(*decoded);
    // The size test must come before std::equal, which walks `input` for the length of `encoded`
    // and would read past its end if the encoding were longer.
    if (!encoded || encoded->size() != input.size() || !std::equal(encoded->begin(), encoded->end(), input.begin()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView bytes(data, size);
    // Each decoder gets the same whole input, and a refusal by one does not stop the next.
    same_again(
        decode_logins(bytes), [](const auto& v) { return encode_logins(v); }, bytes);
    same_again(
        decode_cookies(bytes), [](const auto& v) { return encode_cookies(v); }, bytes);
    same_again(
        decode_bookmarks(bytes), [](const auto& v) { return encode_bookmarks(v); }, bytes);
    same_again(
        decode_history(bytes), [](const auto& v) { return encode_history(v); }, bytes);
    same_again(
        decode_sensitive_sites(bytes), [](const auto& v) { return encode_sensitive_sites(v); }, bytes);
    same_again(
        decode_session_settings(bytes), [](const auto& v) { return encode_session_settings(v); }, bytes);
    same_again(
        decode_display_settings(bytes), [](const auto& v) { return encode_display_settings(v); }, bytes);
    (void)decode_notes(bytes);
    return 0;
}
