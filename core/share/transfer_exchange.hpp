// The exchange one send-code connection runs: the offering side serves the file to the device
// that proves it read the code; the receiving side fetches, checks and cleans it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/secret.hpp"
#include "link/link.hpp"
#include "share/send_code.hpp"
#include "share/transfer_session.hpp"

namespace orva::core {

/// What every connection of one offer serves.
struct OfferRecord {
    /// Already made safe.
    std::string name;
    /// Already cleaned.
    SecretBytes bytes;
    LinkIdentity identity;
    std::array<std::uint8_t, 16> transfer_id{};
    std::array<std::uint8_t, 32> sha256{};
    /// The limit of each connection up to its hello.
    std::chrono::milliseconds hello_timeout = kTransferHelloTimeout;
};

std::array<std::uint8_t, 32> sha256_file(ByteView bytes);

/// The bytes to keep, cleaned: `Rejected` "the file arrived incomplete", "the file arrived
/// damaged", or the errors of `clean_media`.
Result<SecretBytes> check_received_file(std::uint32_t offered_size, const std::array<std::uint8_t, 32>& sha256,
                                        ByteView received);

/// Serves one accepted connection (blocking socket). Success when the other device kept the file.
/// `claimed` tells afterwards whether this connection claimed the offer.
Status serve_offer_connection(TransferSession& session, Socket socket, const OfferRecord& offer, bool& claimed);

/// Fetches the file of a parsed send code; on success it is the session's received file.
Status fetch_offered_file(TransferSession& session, const SendCode& code, const TransferOptions& options);

/// The text a session records for an exchange's error.
std::string_view transfer_link_error_text(const CoreError& error);

}  // namespace orva::core
