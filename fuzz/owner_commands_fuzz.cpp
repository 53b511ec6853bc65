// Feeds arbitrary text to the readers of the owner's command arguments. Every choice reads the
// same request id before the bar, so whatever one accepts the others must read alike.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "phone/phone_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)orva::core::parse_approval_answer(text);
    auto approval = orva::core::parse_approval_choice(text);
    auto stepup = orva::core::parse_stepup_choice(text);
    if (approval.has_value() != stepup.has_value() || (approval && approval->id != stepup->id)) std::abort();
    auto passkey = orva::core::parse_passkey_choice(text);
    if (passkey && (!stepup || stepup->id != passkey->id)) std::abort();
    if (stepup && stepup->allow && text.substr(text.find('|') + 1) != "1") std::abort();
    return 0;
}
