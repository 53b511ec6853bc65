/*
 * Receives link frames one at a time, counts and decodes each, and hands the result on until an
 * error or a refusal ends the loop.
 */
#include "link/link_reader.hpp"

namespace orva::core {

void run_link_reader(LinkReader reader, const std::function<bool(ReaderItem)>& forward,
                     std::atomic<std::uint64_t>& in_flight, std::uint64_t limit) {
    for (;;) {
        auto plaintext = link_recv(reader);
        if (!plaintext) {
            (void)forward(ReaderItem{fail(plaintext.error()), 0});
            return;
        }
        std::size_t size = plaintext->size();
        // fetch_add returns the total before this frame, so the frame's size is added again for
        // the test; a total equal to the limit passes.
        std::uint64_t before = in_flight.fetch_add(size);
        if (before + size > limit) {
            (void)forward(ReaderItem{fail(CoreError::rejected("peer is flooding the link")), 0});
            return;  // the plaintext wipes itself
        }
        auto message = decode_message(*plaintext);
        plaintext = SecretBytes();  // wiped over its whole capacity as it is freed
        bool decoded = message.has_value();
        if (!forward(ReaderItem{std::move(message), size}) || !decoded) return;
    }
}

}  // namespace orva::core
