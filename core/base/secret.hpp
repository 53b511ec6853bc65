// Byte types, and the types that hold secrets: both wipe their bytes with sodium_memzero before
// the memory is given back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace orva::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
inline Bytes to_bytes(std::string_view text) {
    auto view = as_bytes(text);
    return Bytes(view.begin(), view.end());
}

/// Allocator that zero-fills every block before freeing it, so a growing vector never leaves a
/// stale copy of a secret behind.
template <typename T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <typename U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        sodium_memzero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

/// Variable-length secret bytes (plaintexts, records, file bytes).
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

inline SecretBytes to_secret(ByteView bytes) { return SecretBytes(bytes.begin(), bytes.end()); }
inline Bytes to_plain(const SecretBytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }

/// A fixed-size secret (keys, seeds) that wipes itself when it goes away or is moved from.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() { bytes_.fill(0); }
    explicit SecretArray(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
    explicit SecretArray(ByteView bytes) {
        bytes_.fill(0);
        for (std::size_t i = 0; i < N && i < bytes.size(); ++i) bytes_[i] = bytes[i];
    }
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    SecretArray& operator=(SecretArray&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~SecretArray() { wipe(); }

    void wipe() { sodium_memzero(bytes_.data(), N); }

    static constexpr std::size_t size() { return N; }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    ByteView view() const { return {bytes_.data(), N}; }
    std::span<std::uint8_t, N> span() { return std::span<std::uint8_t, N>(bytes_); }
    const std::array<std::uint8_t, N>& array() const { return bytes_; }

    /// Constant-time comparison.
    bool operator==(const SecretArray& other) const {
        return sodium_memcmp(bytes_.data(), other.bytes_.data(), N) == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

using Key32 = SecretArray<32>;

/// Secret text (passwords, passphrases): wiped when it goes away.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : bytes_(text.begin(), text.end()) {}
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    ByteView bytes() const { return {bytes_.data(), bytes_.size()}; }
    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }
    bool operator==(const SecretString& other) const { return view() == other.view(); }

private:
    SecretBytes bytes_;
};

/// Wipes a plain buffer in place (for copies that are not held in a secret type).
inline void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }
inline void wipe(std::string& text) {
    // The whole buffer: an earlier, longer content may still sit beyond the current length.
    text.resize(text.capacity());
    sodium_memzero(text.data(), text.size());
    text.clear();
}

}  // namespace orva::core
