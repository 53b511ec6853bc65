#!/usr/bin/python3
"""Opens an egg independently of the C++ code: python3-cryptography for X25519, HKDF-SHA256,
Ed25519 and ChaCha20-Poly1305, and HChaCha20 written out here (RFC draft-irtf-cfrg-xchacha).

Arguments: the Wallet secret, the device's Ed25519 public key and the egg, each in hex.
Prints the plaintext in hex, or "refused: <reason>" and exits 1.
"""
import struct
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def hkdf32(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def hchacha20(key, nonce16):
    def rotl(v, n):
        return ((v << n) & 0xFFFFFFFF) | (v >> (32 - n))

    def quarter(s, a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)

    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13); quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12); quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def main():
    wallet_secret, device_key, crumb = (bytes.fromhex(a) for a in sys.argv[1:4])
    header, ephemeral, nonce = crumb[0:40], crumb[40:72], crumb[72:96]
    body, signature = crumb[96:-64], crumb[-64:]
    try:
        Ed25519PublicKey.from_public_bytes(device_key).verify(signature, crumb[:-64])
    except InvalidSignature:
        print("refused: bad signature")
        return 1
    wallet_private = X25519PrivateKey.from_private_bytes(hkdf32(wallet_secret, None, b"orva/wallet-x25519/v1"))
    wallet_public = wallet_private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    shared = wallet_private.exchange(X25519PublicKey.from_public_bytes(ephemeral))
    body_key = hkdf32(shared, ephemeral + wallet_public, b"orva/crumb/v1")
    subkey = hchacha20(body_key, nonce[:16])
    try:
        plaintext = ChaCha20Poly1305(subkey).decrypt(b"\0\0\0\0" + nonce[16:], body, header)
    except InvalidTag:
        print("refused: corrupt")
        return 1
    print(plaintext.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
