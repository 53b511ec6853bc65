/*
 * Runs the Noise XX handshake with both ends in one process, passing each message straight from
 * writer to reader. The initiator writes the first and third messages and the responder the
 * second; after that both sides split into transport keys, which take the nonce from the caller.
 * Test vectors fix the exact bytes, and the other tests cover message sizes, keys prepared ahead,
 * turn order and refusals. A handshake that has failed cannot be continued, so the refusal tests
 * build a new one for each case.
 */
#include "crypto/noise.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.hpp"
#include "support/noise_vectors.hpp"
#include "base/text.hpp"

using namespace orva::core;
using orva::test::from_hex;
using orva::test::noise_vectors_path;
using orva::test::noise_xx_vectors;
using Role = NoiseHandshake::Role;

namespace {

// The decoded bytes are a temporary that lives until the end of the full expression, so the view
// stays valid while the key is built from it.
Key32 key_from_hex(const std::string& text) { return Key32(ByteView(from_hex(text))); }

// Replays each vector from fixed keys and compares every message byte for byte, first the three
// handshake messages and then the transport messages. Matching bytes show that the code agrees
// with other Noise implementations and not merely with itself.
TEST(NoiseVectors, EveryXxCaseReplaysExactly) {
    auto vectors = noise_xx_vectors();
    // Without this, a missing or empty vector file would run no cases and the test would pass.
    ASSERT_GE(vectors.size(), 4u) << "no vectors in " << noise_vectors_path();
    for (auto& v : vectors) {
        SCOPED_TRACE("prologue=" + v["prologue"] + " msg_0_payload=" + v["msg_0_payload"]);
        auto prologue = from_hex(v["prologue"]);
        // The ephemeral key is normally random, which would make the messages differ on each run;
        // the vectors can only be matched with the listed one.
        auto initiator = NoiseHandshake::start_with_ephemeral_for_testing(Role::Initiator,
                                                                          key_from_hex(v["init_static"]),
                                                                          key_from_hex(v["gen_init_ephemeral"]),
                                                                          prologue);
        auto responder = NoiseHandshake::start_with_ephemeral_for_testing(Role::Responder,
                                                                          key_from_hex(v["resp_static"]),
                                                                          key_from_hex(v["gen_resp_ephemeral"]),
                                                                          prologue);
        ASSERT_TRUE(initiator && responder);

        std::vector<std::uint8_t> message(kNoiseMaxMessage);
        std::vector<std::uint8_t> payload(kNoiseMaxMessage);
        // Even numbers are written by the initiator, odd ones by the responder: 0 and 2 against 1.
        // The message buffer has the maximum size, so only the first length bytes belong to the
        // current message.
        for (int i = 0; i < 3; ++i) {
            auto& writer = i % 2 == 0 ? *initiator : *responder;
            auto& reader = i % 2 == 0 ? *responder : *initiator;
            auto sent = from_hex(v["msg_" + std::to_string(i) + "_payload"]);
            auto length = writer.write_message(sent, message);
            ASSERT_TRUE(length);
            EXPECT_EQ(hex_lower(ByteView(message).first(*length)), v["msg_" + std::to_string(i) + "_ciphertext"]);
            auto got = reader.read_message(ByteView(message).first(*length), payload);
            ASSERT_TRUE(got);
            EXPECT_EQ(Bytes(payload.begin(), payload.begin() + *got), sent);
        }
        ASSERT_TRUE(initiator->finished() && responder->finished());
        // The handshake hash covers the prologue and all three messages, so equal hashes mean both
        // sides saw the same exchange.
        EXPECT_EQ(initiator->handshake_hash(), responder->handshake_hash());
        // In XX neither side knows the other's static key beforehand; each learns it from the
        // handshake, the initiator in the second message and the responder in the third.
        EXPECT_EQ(initiator->remote_static(), x25519_public_key(key_from_hex(v["resp_static"])));
        EXPECT_EQ(responder->remote_static(), x25519_public_key(key_from_hex(v["init_static"])));

        auto initiator_keys = initiator->split();
        auto responder_keys = responder->split();
        ASSERT_TRUE(initiator_keys && responder_keys);
        // Each direction has its own key and so its own counter, both starting at 0. Sharing one
        // counter would give the responder's first message nonce 1 and its ciphertext would not
        // match.
        std::uint64_t initiator_nonce = 0;
        std::uint64_t responder_nonce = 0;
        int checked = 0;
        // Numbering goes on from the handshake: message 3 is from the initiator and message 4 from
        // the responder, each with nonce 0 of its direction.
        for (int i = 3; v.contains("msg_" + std::to_string(i) + "_ciphertext"); ++i, ++checked) {
            bool from_initiator = (i - 3) % 2 == 0;
            auto& sender = from_initiator ? *initiator_keys : *responder_keys;
            auto& receiver = from_initiator ? *responder_keys : *initiator_keys;
            auto& nonce = from_initiator ? initiator_nonce : responder_nonce;
            auto plaintext = from_hex(v["msg_" + std::to_string(i) + "_payload"]);
            std::vector<std::uint8_t> ciphertext(plaintext.size() + kNoiseTagSize);
            ASSERT_TRUE(sender.encrypt(nonce, plaintext, ciphertext));
            EXPECT_EQ(hex_lower(ciphertext), v["msg_" + std::to_string(i) + "_ciphertext"]);
            std::vector<std::uint8_t> opened(plaintext.size());
            ASSERT_TRUE(receiver.decrypt(nonce, ciphertext, opened));
            EXPECT_EQ(Bytes(opened.begin(), opened.end()), plaintext);
            ++nonce;
        }
        // Requires exactly two transport messages, one each way, so a vector without them fails
        // and does not pass unchecked.
        EXPECT_EQ(checked, 2);
    }
}

struct Pair {
    NoiseHandshake initiator;
    NoiseHandshake responder;
};

// Takes a prologue for each side so that a test can make them disagree; the static keys are new on
// each call.
Pair fresh_pair(ByteView initiator_prologue, ByteView responder_prologue) {
    return {*NoiseHandshake::start(Role::Initiator, random_key32(), initiator_prologue),
            *NoiseHandshake::start(Role::Responder, random_key32(), responder_prologue)};
}

TEST(NoiseHandshake, EmptyPayloadMessagesAre32And96And64Bytes) {
    auto p = fresh_pair(as_bytes("orva/link/v2"), as_bytes("orva/link/v2"));
    std::vector<std::uint8_t> message(kNoiseMaxMessage);
    std::vector<std::uint8_t> payload(kNoiseMaxMessage);
    // A public key is 32 bytes and a tag 16. The first message is a bare ephemeral key (32). The
    // second is an ephemeral key, an encrypted static key and the tag of the empty payload (32 +
    // 48 + 16 = 96). The third has no ephemeral key (48 + 16 = 64). The first carries no tag
    // because no key has been agreed yet.
    const std::size_t sizes[] = {32, 96, 64};
    for (int i = 0; i < 3; ++i) {
        auto& writer = i % 2 == 0 ? p.initiator : p.responder;
        auto& reader = i % 2 == 0 ? p.responder : p.initiator;
        EXPECT_FALSE(reader.my_turn());
        auto length = writer.write_message({}, message);
        ASSERT_TRUE(length);
        EXPECT_EQ(*length, sizes[i]);
        ASSERT_EQ(reader.read_message(ByteView(message).first(*length), payload), 0u);
    }
    EXPECT_EQ(p.initiator.handshake_hash(), p.responder.handshake_hash());
}

TEST(NoiseHandshake, AnEphemeralMadeAheadIsTheOneSentAndCompletesTheHandshake) {
    auto initiator_static = random_key32();
    auto responder_static = random_key32();
    auto initiator_ephemeral = new_noise_ephemeral();
    auto responder_ephemeral = new_noise_ephemeral();
    // Both public keys are copied out now because the pairs are moved into the handshakes below
    // and are emptied by that.
    const auto initiator_e = initiator_ephemeral.public_key;
    const auto responder_e = responder_ephemeral.public_key;
    EXPECT_EQ(initiator_e, x25519_public_key(initiator_ephemeral.private_key));
    auto initiator = *NoiseHandshake::start(Role::Initiator, initiator_static, x25519_public_key(initiator_static),
                                            std::move(initiator_ephemeral), {});
    auto responder = *NoiseHandshake::start(Role::Responder, responder_static, x25519_public_key(responder_static),
                                            std::move(responder_ephemeral), {});
    // Moved into its handshake, the pair left nothing behind.
    EXPECT_EQ(initiator_ephemeral.private_key, Key32());
    std::vector<std::uint8_t> message(kNoiseMaxMessage);
    std::vector<std::uint8_t> payload(kNoiseMaxMessage);
    for (int i = 0; i < 3; ++i) {
        auto& writer = i % 2 == 0 ? initiator : responder;
        auto& reader = i % 2 == 0 ? responder : initiator;
        auto length = writer.write_message({}, message);
        ASSERT_TRUE(length);
        // Only the first two messages carry an ephemeral key, unencrypted in their first 32 bytes;
        // the third begins with the encrypted static key.
        if (i < 2) {
            const auto& sent = i == 0 ? initiator_e : responder_e;
            EXPECT_TRUE(std::equal(sent.begin(), sent.end(), message.begin())) << "message " << i + 1;
        }
        ASSERT_TRUE(reader.read_message(ByteView(message).first(*length), payload));
    }
    EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());
    EXPECT_EQ(initiator.remote_static(), x25519_public_key(responder_static));
}

// The expected key is only a hint that lets work be done early. Right, wrong, unusable or absent,
// it must not change the outcome: the handshake completes with the key the responder really sent,
// and both sides end with the same hash and transport keys.
TEST(NoiseHandshake, AnExpectedResponderKeyAgreedEarlyGivesTheSameHandshakeWhateverKeyComes) {
    auto responder_static = random_key32();
    const PublicKey32 responder_public = x25519_public_key(responder_static);
    struct Case {
        const char* name;
        std::optional<PublicKey32> expected;
    };
    const Case cases[] = {
        {"the responder's own key", responder_public},
        {"another key", x25519_public_key(random_key32())},
        {"a low-order key", PublicKey32{}},
        {"no key", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto initiator = *NoiseHandshake::start(Role::Initiator, random_key32(), {});
        auto responder = *NoiseHandshake::start(Role::Responder, responder_static, responder_public, {});
        std::vector<std::uint8_t> message(kNoiseMaxMessage);
        std::vector<std::uint8_t> payload(kNoiseMaxMessage);
        auto first = initiator.write_message({}, message);
        ASSERT_TRUE(first);
        // Set between sending the first message and reading the second, while the initiator is
        // waiting for the reply that carries the real static key.
        if (c.expected) initiator.expect_remote_static(*c.expected);
        ASSERT_TRUE(responder.read_message(ByteView(message).first(*first), payload));
        auto second = responder.write_message(as_bytes("two"), message);
        ASSERT_TRUE(second);
        auto got = initiator.read_message(ByteView(message).first(*second), payload);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, 3u);
        auto third = initiator.write_message({}, message);
        ASSERT_TRUE(third);
        ASSERT_TRUE(responder.read_message(ByteView(message).first(*third), payload));
        EXPECT_EQ(initiator.handshake_hash(), responder.handshake_hash());
        // The remote key reported is the one received, even when another was expected.
        EXPECT_EQ(initiator.remote_static(), responder_public);
        auto sending = initiator.split();
        auto receiving = responder.split();
        ASSERT_TRUE(sending && receiving);
        std::vector<std::uint8_t> sealed(4 + kNoiseTagSize);
        std::vector<std::uint8_t> opened(4);
        // Decryption only succeeds if both sides derived the same key, which the hash comparison
        // alone does not show.
        ASSERT_TRUE(sending->encrypt(0, as_bytes("ping"), sealed));
        EXPECT_TRUE(receiving->decrypt(0, sealed, opened));
    }
}

// Covers the three calls made at the wrong time: the responder writing first, the initiator
// reading before it has written, and a split before the third message.
TEST(NoiseHandshake, OutOfTurnAndEarlySplitAreRefused) {
    auto p = fresh_pair({}, {});
    std::vector<std::uint8_t> message(kNoiseMaxMessage);
    std::vector<std::uint8_t> payload(kNoiseMaxMessage);
    EXPECT_EQ(p.responder.write_message({}, message).error(), CoreError::crypto());
    EXPECT_EQ(p.initiator.read_message(ByteView(message).first(32), payload).error(), CoreError::crypto());
    EXPECT_EQ(p.initiator.split().error(), CoreError::crypto());
}

TEST(NoiseHandshake, DifferentPrologueFailsAtTheFirstEncryptedPart) {
    auto p = fresh_pair(as_bytes("orva/link/v2"), as_bytes("orva/link/v1"));
    std::vector<std::uint8_t> message(kNoiseMaxMessage);
    std::vector<std::uint8_t> payload(kNoiseMaxMessage);
    auto first = p.initiator.write_message({}, message);
    // The first message has no encrypted part, so the differing prologues go unnoticed here.
    ASSERT_TRUE(p.responder.read_message(ByteView(message).first(*first), payload));
    auto second = p.responder.write_message({}, message);
    // The prologue is part of the hash that authenticates each encrypted field, so the mismatch
    // appears at the responder's static key, the first such field.
    EXPECT_EQ(p.initiator.read_message(ByteView(message).first(*second), payload).error(), CoreError::crypto());
}

TEST(NoiseHandshake, DamagedOrShortSecondMessageIsRefused) {
    // Each value is used twice, as a shortened length and as the index of a damaged byte in the
    // full 96. 31 and 79 fall one byte short of the ephemeral key and the encrypted static key,
    // and 95 one short of the whole message.
    for (std::size_t cut : {std::size_t{0}, std::size_t{31}, std::size_t{79}, std::size_t{95}}) {
        for (bool flip : {false, true}) {
            auto p = fresh_pair({}, {});
            std::vector<std::uint8_t> message(kNoiseMaxMessage);
            std::vector<std::uint8_t> payload(kNoiseMaxMessage);
            auto first = p.initiator.write_message({}, message);
            ASSERT_TRUE(p.responder.read_message(ByteView(message).first(*first), payload));
            auto second = p.responder.write_message({}, message);
            std::size_t length = flip ? *second : cut;
            // For the case 0 the damage goes to byte 40, inside the encrypted static key; the
            // others hit the last byte of the ephemeral key, of the static key's tag and of the
            // payload's tag.
            if (flip) message[cut == 0 ? 40 : cut] ^= 1;
            EXPECT_EQ(p.initiator.read_message(ByteView(message).first(length), payload).error(), CoreError::crypto());
            // The failed handshake stays failed.
            EXPECT_EQ(p.initiator.write_message({}, message).error(), CoreError::crypto());
        }
    }
}

TEST(NoiseHandshake, LowOrderEphemeralKeyIsRefused) {
    auto responder = *NoiseHandshake::start(Role::Responder, random_key32(), {});
    std::vector<std::uint8_t> message(32, 0);  // the all-zero point
    std::vector<std::uint8_t> payload(kNoiseMaxMessage);
    // Reading succeeds because the first message needs no key agreement. The point is first used
    // when the responder writes its reply, and the all-zero shared secret is refused there.
    ASSERT_TRUE(responder.read_message(message, payload));
    std::vector<std::uint8_t> out(kNoiseMaxMessage);
    EXPECT_EQ(responder.write_message({}, out).error(), CoreError::crypto());
}

TEST(NoiseTransport, ReservedNonceAndWrongSizesAreRefused) {
    NoiseTransportState keys(random_key32(), random_key32());
    std::vector<std::uint8_t> out(16);
    // Noise reserves the highest nonce, 2^64 - 1. The buffer has the right size for an empty
    // plaintext, 16 bytes of tag, so the nonce is the only reason for refusal.
    EXPECT_EQ(keys.encrypt(UINT64_MAX, {}, out).error(), CoreError::crypto());
    // An output of 15 bytes cannot hold the tag, and below, an input of 15 bytes cannot contain
    // one.
    EXPECT_EQ(keys.encrypt(0, {}, std::span(out).first(15)).error(), CoreError::crypto());
    std::vector<std::uint8_t> none;
    EXPECT_EQ(keys.decrypt(0, std::span(out).first(15), none).error(), CoreError::crypto());
}

}  // namespace
