// Opens arbitrary bytes as eggs, once as they come and once re-signed by a known device, so that
// the checks behind the signature (lifetime, expiry, replay, the sealed body) are reached too.
#include <cstdlib>
#include <cstring>

#include "link/eggs.hpp"

using namespace orva::core;

namespace {

struct Keys {
    Key32 wallet_secret;
    Ed25519SigningKey device;
    Keys() {
        for (std::size_t i = 0; i < 32; ++i) wallet_secret[i] = static_cast<std::uint8_t>(i + 1);
        Key32 seed;
        for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(0x80 + i);
        device = Ed25519SigningKey::from_seed(seed);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Keys keys;
    const std::uint64_t now = 1'800'000'000;
    Bytes crumb(data, data + size);
    KnownDevices known;
    if (size >= 16) {
        DeviceId id;
        std::memcpy(id.data(), data, 16);
        known[id] = keys.device.public_key;
    }
    ReplaySet seen;
    (void)open_crumb(keys.wallet_secret, crumb, known, seen, now);
    if (size >= kCrumbOverhead) {
        auto signature = keys.device.sign(ByteView(crumb).first(size - 64));
        std::memcpy(crumb.data() + size - 64, signature.data(), 64);
        auto opened = open_crumb(keys.wallet_secret, crumb, known, seen, now);
        if (opened && opened->size() != size - kCrumbOverhead) std::abort();
        if (opened && open_crumb(keys.wallet_secret, crumb, known, seen, now)) std::abort();  // a replay
    }
    return 0;
}
