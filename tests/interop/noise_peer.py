#!/usr/bin/python3
"""An independent Noise_XX_25519_ChaChaPoly_SHA256 peer built on dissononce, speaking the
link's framing (a two-byte big-endian length before every message) over loopback TCP.

    noise_peer.py responder            listen on 127.0.0.1, print "port N", serve one link
    noise_peer.py initiator PORT       connect to 127.0.0.1:PORT and serve one link
    noise_peer.py vector-hashes FILE   replay the XX cases of a Noise vectors file and print
                                       "hash <hex>" for each, in file order
    noise_peer.py raw-initiator PORT   connect to 127.0.0.1:PORT, run the handshake, print
                                       "linked", then send the plaintext of every "send <hex>"
                                       line read from standard input while printing
                                       "recv <hex>" for every message received, and "end" once
                                       the stream has ended
    noise_peer.py pinned-responder     print "port N" and "local <its static key>", accept
                                       one connection, answer message 1 and print "message 3"
                                       when the third message comes, or "no message 3" when
                                       the stream ends before it

After its handshake (prologue "orva/link/v2", empty payloads) the peer prints
"hash <hex>", "codes <6 digits> <10 digits>", "local <its static key>" and "remote <the
other side's static key>", then sends "hello from dissononce" and a 65,519-byte message
(byte i is i % 251), then answers every message with "got <length> <sha256 hex>" until it
receives "bye", which it answers with "bye" before it exits.
"""

import hashlib
import socket
import sys
import threading

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"orva/link/v2"
LARGEST = 65519


class FixedEphemeralDH(X25519DH):
    """X25519 whose next generated key pair is a given one (for replaying test vectors)."""

    def __init__(self, ephemeral):
        super().__init__()
        self._ephemeral = ephemeral

    def generate_keypair(self, privatekey=None):
        if privatekey is None and self._ephemeral is not None:
            privatekey, self._ephemeral = PrivateKey(self._ephemeral), None
        return super().generate_keypair(privatekey)


def new_handshake(dh):
    return HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)


def recv_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("stream ended")
        data.extend(chunk)
    return bytes(data)


def read_frame(conn):
    header = recv_exact(conn, 2)
    return recv_exact(conn, int.from_bytes(header, "big"))


def write_frame(conn, body):
    assert len(body) <= 65535
    conn.sendall(len(body).to_bytes(2, "big") + body)


def serve(conn, initiator):
    dh = X25519DH()
    static = dh.generate_keypair()
    hs = new_handshake(dh)
    hs.initialize(XXHandshakePattern(), initiator, PROLOGUE, s=static)
    states = None
    for i in range(3):
        if (i % 2 == 0) == initiator:
            message = bytearray()
            states = hs.write_message(b"", message)
            write_frame(conn, bytes(message))
        else:
            payload = bytearray()
            states = hs.read_message(read_frame(conn), payload)
    assert states is not None
    send, receive = states if initiator else (states[1], states[0])

    h = hs.symmetricstate.get_handshake_hash()
    short = int.from_bytes(h[:4], "big") % 10**6
    long = int.from_bytes(h[:8], "big") % 10**10
    print("hash", h.hex())
    print("codes", "%06d" % short, "%010d" % long)
    print("local", static.public.data.hex())
    print("remote", hs.rs.data.hex())
    sys.stdout.flush()

    def send_message(plaintext):
        write_frame(conn, send.encrypt_with_ad(b"", plaintext))

    send_message(b"hello from dissononce")
    send_message(bytes(i % 251 for i in range(LARGEST)))
    while True:
        plaintext = receive.decrypt_with_ad(b"", read_frame(conn))
        if plaintext == b"bye":
            send_message(b"bye")
            return
        digest = hashlib.sha256(plaintext).hexdigest()
        send_message(b"got %d %s" % (len(plaintext), digest.encode()))


def raw_initiator(port):
    """Carries opaque messages both ways and reads the link to its very end."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=60)
    dh = X25519DH()
    hs = new_handshake(dh)
    hs.initialize(XXHandshakePattern(), True, PROLOGUE, s=dh.generate_keypair())
    message = bytearray()
    hs.write_message(b"", message)
    write_frame(conn, bytes(message))
    hs.read_message(read_frame(conn), bytearray())
    message = bytearray()
    send, receive = hs.write_message(b"", message)
    write_frame(conn, bytes(message))
    print("linked")
    sys.stdout.flush()

    def sender():
        for line in sys.stdin:
            word, _, data = line.strip().partition(" ")
            if word == "send":
                try:
                    write_frame(conn, send.encrypt_with_ad(b"", bytes.fromhex(data)))
                except OSError:
                    return

    threading.Thread(target=sender, daemon=True).start()
    try:
        while True:
            plaintext = receive.decrypt_with_ad(b"", read_frame(conn))
            print("recv", plaintext.hex())
            sys.stdout.flush()
    except (EOFError, OSError):
        pass
    print("end")
    sys.stdout.flush()


def pinned_responder():
    """A responder that tells whether the initiator went on to message 3."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    dh = X25519DH()
    static = dh.generate_keypair()
    print("port", listener.getsockname()[1])
    print("local", static.public.data.hex())
    sys.stdout.flush()
    conn, _ = listener.accept()
    conn.settimeout(30)
    hs = new_handshake(dh)
    hs.initialize(XXHandshakePattern(), False, PROLOGUE, s=static)
    hs.read_message(read_frame(conn), bytearray())
    message = bytearray()
    hs.write_message(b"", message)
    write_frame(conn, bytes(message))
    try:
        hs.read_message(read_frame(conn), bytearray())
        print("message 3")
    except (EOFError, OSError):
        print("no message 3")
    sys.stdout.flush()
    conn.close()


def vector_hashes(path):
    cases, current = [], {}
    with open(path) as f:
        for line in list(f) + [""]:
            line = line.strip()
            if not line:
                if current.get("handshake") == "Noise_XX_25519_ChaChaPoly_SHA256":
                    cases.append(current)
                current = {}
                continue
            key, _, value = line.partition("=")
            current[key] = value
    for case in cases:
        prologue = bytes.fromhex(case.get("prologue", ""))
        sides = []
        for role, static_key, ephemeral in (
            (True, "init_static", "gen_init_ephemeral"),
            (False, "resp_static", "gen_resp_ephemeral"),
        ):
            dh = FixedEphemeralDH(bytes.fromhex(case[ephemeral]))
            hs = new_handshake(dh)
            s = X25519DH().generate_keypair(PrivateKey(bytes.fromhex(case[static_key])))
            hs.initialize(XXHandshakePattern(), role, prologue, s=s)
            sides.append(hs)
        for i in range(3):
            writer, reader = (sides[0], sides[1]) if i % 2 == 0 else (sides[1], sides[0])
            message = bytearray()
            writer.write_message(bytes.fromhex(case["msg_%d_payload" % i]), message)
            expected = case["msg_%d_ciphertext" % i]
            if message.hex() != expected:
                raise SystemExit("message %d differs from the vector" % i)
            reader.read_message(bytes(message), bytearray())
        h = sides[0].symmetricstate.get_handshake_hash()
        assert h == sides[1].symmetricstate.get_handshake_hash()
        print("hash", h.hex())


def main():
    mode = sys.argv[1]
    if mode == "vector-hashes":
        vector_hashes(sys.argv[2])
    elif mode == "raw-initiator":
        raw_initiator(int(sys.argv[2]))
    elif mode == "pinned-responder":
        pinned_responder()
    elif mode == "responder":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(30)
        print("port", listener.getsockname()[1])
        sys.stdout.flush()
        conn, _ = listener.accept()
        conn.settimeout(30)
        serve(conn, initiator=False)
        conn.close()
    elif mode == "initiator":
        conn = socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=30)
        serve(conn, initiator=True)
        conn.close()
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
