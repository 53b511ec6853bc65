// User-scoped secret protection: what the remembered phone and the local copy of Wallet items are
// sealed with, so that a file copied to another user or another computer does not open.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "crypto/keys.hpp"
#include "base/secret.hpp"

typedef struct _GMainContext GMainContext;

namespace orva::desktop {

/// Where the protection key lives.
enum class ProtectionBackend : std::uint8_t { None = 0, SecretService = 1, KeyFile = 2 };

/// The Diagnostics page's words for a backend.
std::string_view protection_backend_text(ProtectionBackend backend);

/// Seals and opens small secrets so that only the current user on this computer can open them.
class SecretProtector {
public:
    virtual ~SecretProtector() = default;
    /// The plaintext sealed under `label`; none when no protection key can be had.
    virtual std::optional<core::Bytes> protect(core::ByteView plaintext, core::ByteView label) = 0;
    /// What `protect` sealed under the same label for this user on this computer; none for
    /// anything else (another label, user or computer, damaged bytes, no key).
    virtual std::optional<core::SecretBytes> unprotect(core::ByteView sealed, core::ByteView label) = 0;
    /// The backend of the last call that succeeded; `None` before any.
    virtual ProtectionBackend backend() const = 0;
};

enum class ProtectDirection { Protect, Unprotect };

/// Protects or unprotects `input` with the entropy label; none on any failure. The output is
/// held in a buffer that wipes itself.
std::optional<core::SecretBytes> dpapi_protect(SecretProtector& protector, core::ByteView input,
                                               ProtectDirection direction, core::ByteView label);

/// What the Linux protector is built with. Tests change the folder, the clock limit and the
/// machine id; the program takes the defaults.
struct LinuxProtectorSettings {
    /// Folder of the key file; empty: "Orva" in `$XDG_CONFIG_HOME`, else in ~/.config.
    std::filesystem::path config_folder;
    /// Whether the Secret Service is tried at all.
    bool use_secret_service = true;
    /// How long one Secret Service call may take before it is cancelled.
    std::chrono::milliseconds secret_service_timeout{3000};
    /// Files whose first line names this computer; the first readable one counts.
    std::vector<std::filesystem::path> machine_id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
    /// The user the sealed bytes are bound to.
    uid_t uid = static_cast<uid_t>(-1);
};

/// The key file's name inside the config folder.
inline constexpr std::string_view kProtectionKeyFileName = "protection.key";

/// A per-user 32-byte key held in the Secret Service, or where none is reachable in a 0600 key
/// file of the user's config folder; data is sealed with XChaCha20-Poly1305, the label, the user
/// id and the machine id forming the associated data. Secret Service calls are cancelled after
/// the timeout, so a keyring waiting for its unlock prompt never holds the caller for long; with
/// no session bus they are not tried. Keys are kept in memory once read. Used from one thread
/// (the UI thread): its Secret Service calls run on a main context of its own.
class LinuxSecretProtector final : public SecretProtector {
public:
    explicit LinuxSecretProtector(LinuxProtectorSettings settings = {});
    ~LinuxSecretProtector() override;
    LinuxSecretProtector(const LinuxSecretProtector&) = delete;
    LinuxSecretProtector& operator=(const LinuxSecretProtector&) = delete;

    std::optional<core::Bytes> protect(core::ByteView plaintext, core::ByteView label) override;
    std::optional<core::SecretBytes> unprotect(core::ByteView sealed, core::ByteView label) override;
    ProtectionBackend backend() const override { return backend_; }

    /// The key file this protector falls back to; none when no config folder is known.
    std::optional<std::filesystem::path> key_file_path() const;

private:
    std::optional<core::Key32> secret_service_key(bool create);
    std::optional<core::Key32> key_file_key(bool create);
    core::Bytes associated_data(std::uint8_t version, ProtectionBackend backend, core::ByteView label) const;

    LinuxProtectorSettings settings_;
    std::string machine_id_;
    GMainContext* context_ = nullptr;
    std::optional<core::Key32> service_key_;
    std::optional<core::Key32> file_key_;
    bool service_failed_ = false;
    ProtectionBackend backend_ = ProtectionBackend::None;
};

}  // namespace orva::desktop
