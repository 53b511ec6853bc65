// A secret protector for tests: seals with a fixed key under the label alone, records every call
// and can be told to refuse.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/linux/secret_protector.hpp"

namespace orva::desktop {

class FakeSecretProtector final : public SecretProtector {
public:
    struct Call {
        ProtectDirection direction;
        std::string label;
        std::size_t input_size;
    };

    std::optional<core::Bytes> protect(core::ByteView plaintext, core::ByteView label) override;
    std::optional<core::SecretBytes> unprotect(core::ByteView sealed, core::ByteView label) override;
    ProtectionBackend backend() const override { return ProtectionBackend::KeyFile; }

    std::vector<Call> calls;
    bool refuse_protect = false;
    bool refuse_unprotect = false;
    /// Another key: what a different user or computer would hold.
    core::Key32 key{std::array<std::uint8_t, 32>{1, 2, 3, 4, 5, 6, 7, 8}};
};

}  // namespace orva::desktop
