/*
 * Stores and reads back the pairing with one phone as a single sealed file. Saving builds the
 * plaintext record, seals it, makes the folder private and then replaces the file; loading runs
 * the other way and trusts no length before it has been compared with the real size. Both
 * directions must use the same label, or the seal does not open. The pin check at the end compares
 * a connected phone's key with the remembered one.
 */
#include "phone/pairing_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.hpp"
#include "platform/linux/folders.hpp"
#include "platform/linux/private_files.hpp"
#include "base/file_ops.hpp"
#include "base/relay_address.hpp"
#include "base/text.hpp"

namespace orva::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagicV2 = "ORPR2";
constexpr std::string_view kMagicV1 = "ORPR1";
constexpr std::size_t kV1Size = 101;
constexpr std::size_t kV2HeaderSize = 103;
/// Far more than any sealed record; a bigger file is not ours.
constexpr std::size_t kMaxFileSize = 64 * 1024;

bool starts_with(core::ByteView bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && core::as_text(bytes.first(magic.size())) == magic;
}

// Gives the whole content, or none after an open or read error or once more than kMaxFileSize
// bytes have come in: 65536 bytes pass, 65537 do not. An empty file gives an empty result, not
// none.
std::optional<core::Bytes> read_small_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    core::Bytes out;
    std::uint8_t buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read broken off by a signal is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
        if (out.size() > kMaxFileSize) {
            ok = false;
            break;
        }
    }
    // The loop is left with break, not return, so that its failures also reach this wipe and the
    // close.
    core::wipe(std::span<std::uint8_t>(buffer, sizeof buffer));
    ::close(fd);
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace

std::optional<fs::path> pairing_file_path() {
    auto folder = app_data_folder();
    if (!folder) return std::nullopt;
    return *folder / "pairing.bin";
}

core::SecretBytes encode_pairing_record(const PairingRecord& record) {
    core::SecretBytes out;
    // Reserves the exact final size, so that appending does not move the private key to a second
    // buffer.
    out.reserve(kV2HeaderSize + record.relay_server.size());
    out.insert(out.end(), kMagicV2.begin(), kMagicV2.end());
    out.insert(out.end(), record.computer_private.data(), record.computer_private.data() + 32);
    out.insert(out.end(), record.computer_public.begin(), record.computer_public.end());
    out.insert(out.end(), record.phone_key.begin(), record.phone_key.end());
    // The cast loses nothing for records from save_pairing_file, which refuses server text above
    // 200 bytes.
    core::put_u16(out, static_cast<std::uint16_t>(record.relay_server.size()));
    out.insert(out.end(), record.relay_server.begin(), record.relay_server.end());
    return out;
}

std::optional<PairingRecord> decode_pairing_record(core::ByteView plaintext) {
    if (plaintext.size() < 5) return std::nullopt;
    std::string_view server;
    if (starts_with(plaintext, kMagicV2)) {
        if (plaintext.size() < kV2HeaderSize) return std::nullopt;
        // The length sits right after the magic (bytes 0 to 4) and three keys of 32 bytes, at 5 +
        // 96 = 101. The size check above has to come first, since this reads bytes 101 and 102. A
        // 20-byte server needs a record of exactly 123 bytes.
        std::size_t length = core::get_u16(plaintext.data() + 101);
        if (plaintext.size() != kV2HeaderSize + length) return std::nullopt;
        server = core::as_text(plaintext.subspan(kV2HeaderSize));
        if (!core::is_valid_utf8(server)) return std::nullopt;
        if (!server.empty() && !core::is_relay_address(server)) return std::nullopt;
    } else if (starts_with(plaintext, kMagicV1)) {
        if (plaintext.size() != kV1Size) return std::nullopt;
    } else {
        return std::nullopt;
    }
    PairingRecord record;
    // Both formats hold the keys at the same offsets, 5, 37 and 69, so one piece of code reads
    // either; for the older one the server stays empty.
    record.computer_private = core::Key32(plaintext.subspan(5, 32));
    std::copy_n(plaintext.data() + 37, 32, record.computer_public.begin());
    std::copy_n(plaintext.data() + 69, 32, record.phone_key.begin());
    record.relay_server = std::string(server);
    return record;
}

std::optional<PairingRecord> load_pairing_file(SecretProtector& protector, const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    auto sealed = read_small_file(*path);
    if (!sealed) return std::nullopt;
    auto plaintext = dpapi_protect(protector, *sealed, ProtectDirection::Unprotect, core::as_bytes(kPairingLabel));
    core::wipe(*sealed);
    if (!plaintext) return std::nullopt;
    return decode_pairing_record(*plaintext);
}

std::optional<std::string> save_pairing_file(SecretProtector& protector, const std::optional<fs::path>& path,
                                             const core::LinkIdentity& identity, core::ByteView phone_key,
                                             std::string_view relay_server) {
    if (phone_key.size() != 32 || relay_server.size() > kMaxPairingServerBytes) return "unexpected key size";
    PairingRecord record;
    record.computer_private = identity.private_key;
    record.computer_public = identity.public_key;
    std::copy_n(phone_key.begin(), 32, record.phone_key.begin());
    record.relay_server = std::string(relay_server);
    auto plaintext = encode_pairing_record(record);
    // Sealing comes before any work on the disk, so a keyring failure leaves an earlier pairing
    // file as it was.
    auto sealed = dpapi_protect(protector, plaintext, ProtectDirection::Protect, core::as_bytes(kPairingLabel));
    if (!sealed) return "the system keyring could not protect the file";
    if (!path) return "no data folder is known";
    if (auto folder = make_private_folder(path->parent_path()); !folder) {
        // A Rejected error means the folder was refused as not private and carries the reason;
        // other kinds mean it could not be made.
        if (folder.error().kind() != core::CoreError::Kind::Rejected) return "could not create the Orva folder";
        return "the Orva folder is not yours alone (" + std::string(folder.error().text()) + ")";
    }
    if (!replace_private_file(*path, *sealed)) return "could not save the pairing";
    return std::nullopt;
}

void delete_pairing_file(const std::optional<fs::path>& path) {
    if (!path) return;
    // A sibling left by a save that failed holds a sealed copy of the same keys.
    for (const auto& file : {*path, core::atomic_sibling(*path)}) {
        // lstat looks at the name itself, so a link whose target is missing is still found and
        // removed.
        struct stat st {};
        if (::lstat(file.c_str(), &st) == 0) wipe_file(file);
    }
}

core::CoreError wrong_phone_refusal() { return core::CoreError::rejected("this is not the phone you paired with"); }

core::Status check_pinned_phone(const std::optional<core::PublicKey32>& pinned, const core::PublicKey32& peer) {
    // Without a pin any peer passes, which is what lets a first pairing through.
    if (pinned && sodium_memcmp(pinned->data(), peer.data(), peer.size()) != 0)
        return core::fail(wrong_phone_refusal());
    return {};
}

}  // namespace orva::desktop
