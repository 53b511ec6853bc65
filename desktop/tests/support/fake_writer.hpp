// A write routine that records every put it is given, answers with a chosen route (or records
// nothing), and keeps the names of writes awaiting acknowledgement.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"

namespace orva::desktop::test {

struct RecordedPut {
    std::uint32_t item_id = 0;
    std::uint8_t item_class = 0;
    std::string name;
    core::Bytes payload;
};

struct FakeWriter {
    std::vector<RecordedPut> puts;
    /// None: the routine records nothing.
    std::optional<WriteRoute> route = WriteRoute::Sent;
    std::uint64_t next_sequence = 1;
    std::map<std::uint64_t, std::string> awaiting;

    /// Installs this fake as the state's write routine; the fake must outlive the state's use.
    void install(AppState& state) {
        state.wallet_writer.put = [this](AppState&, std::uint32_t id, std::uint8_t item_class, std::string_view name,
                                         core::ByteView payload) -> std::optional<RecordedWrite> {
            if (!route) return std::nullopt;
            puts.push_back({id, item_class, std::string(name), core::Bytes(payload.begin(), payload.end())});
            auto sequence = next_sequence++;
            awaiting[sequence] = std::string(name);
            return RecordedWrite{sequence, *route};
        };
        state.wallet_writer.awaiting = [this](const AppState&, std::string_view name) {
            for (const auto& [sequence, waiting] : awaiting)
                if (waiting == name) return true;
            return false;
        };
    }
    /// The phone's acknowledgement of `sequence`, giving the item `item_id`.
    void acknowledge(AppState& state, std::uint64_t sequence, std::uint32_t item_id) {
        awaiting.erase(sequence);
        note_write_acknowledged(state.visit.items, sequence, item_id);
    }
};

}  // namespace orva::desktop::test
