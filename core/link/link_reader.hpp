// The reader side of a session link, shared by the computer's session and the phone's: the loop
// that receives and decodes frames, what it hands on, and the session limits both sides enforce.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/errors.hpp"
#include "link/link.hpp"
#include "link/messages.hpp"

namespace orva::core {

/// Bytes the computer's reader lets pile up before the session thread takes them.
inline constexpr std::uint64_t kBrowserReaderLimit = 1'140'850'688;
/// The same limit for the phone side's reader.
inline constexpr std::uint64_t kHostReaderLimit = 134'217'728;

/// Most item and range requests awaiting an answer.
inline constexpr std::uint64_t kMaxOutstandingRequests = 32;
/// Most step-up and most passkey requests awaiting the owner.
inline constexpr std::size_t kMaxPendingStepUps = 8;
inline constexpr std::size_t kMaxPendingPasskeys = 8;
/// What the reader thread hands the session thread: a decoded message, or the error that ended
/// the reader, with the frame's plaintext size (0 for a receive error).
struct ReaderItem {
    Result<WireMessage> message;
    std::size_t size = 0;
};

/// The reader's loop: receives frames, counts their bytes into `in_flight` and forwards each
/// decoded message (or the error that ends it) with `forward`, until a receive or decoding error,
/// "peer is flooding the link" past `limit`, or `forward` returning false.
void run_link_reader(LinkReader reader, const std::function<bool(ReaderItem)>& forward,
                     std::atomic<std::uint64_t>& in_flight, std::uint64_t limit);

}  // namespace orva::core
