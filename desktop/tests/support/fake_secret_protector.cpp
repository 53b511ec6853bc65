/*
 * Passes the same key and label to core's sealing and opening functions, so a blob is opened with
 * what sealed it unless a test changes the key or label. A refusal and a failed operation look
 * alike to the caller: both give nullopt.
 */
#include "support/fake_secret_protector.hpp"

#include "crypto/keys.hpp"

namespace orva::desktop {

std::optional<core::Bytes> FakeSecretProtector::protect(core::ByteView plaintext, core::ByteView label) {
    // Recorded ahead of the refusal check, so refused calls count too. Only the input's size is
    // kept, not its bytes.
    calls.push_back({ProtectDirection::Protect, std::string(core::as_text(label)), plaintext.size()});
    if (refuse_protect) return std::nullopt;
    auto sealed = core::seal(key, plaintext, label);
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
}

std::optional<core::SecretBytes> FakeSecretProtector::unprotect(core::ByteView sealed, core::ByteView label) {
    calls.push_back({ProtectDirection::Unprotect, std::string(core::as_text(label)), sealed.size()});
    if (refuse_unprotect) return std::nullopt;
    auto opened = core::open_sealed(key, sealed, label);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

}  // namespace orva::desktop
