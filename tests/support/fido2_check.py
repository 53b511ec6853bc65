"""Checks a passkey creation and a sign-in made by the phone's authenticator with python-fido2's
own relying-party classes. Reads one JSON object on standard input (byte values in hex), prints
"ok" and exits 0 when every check passes, otherwise prints what failed and exits 1.

Run it with /usr/bin/python3: Debian's python3-fido2 loads only there.
"""

import json
import sys

from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import serialization
from fido2.attestation import NoneAttestation
from fido2.client import ClientData
from fido2.cose import ES256
from fido2.ctap2 import AttestationObject, AuthenticatorData
from fido2.server import Fido2Server
from fido2.utils import websafe_decode
from fido2.webauthn import PublicKeyCredentialRpEntity


def check(case):
    rp = PublicKeyCredentialRpEntity(case["rp_id"], "Orva test")
    server = Fido2Server(rp)
    challenge = websafe_decode(case["challenge"])
    user = {"id": bytes.fromhex(case["user_handle"]), "name": "owner"}

    attestation = AttestationObject(bytes.fromhex(case["attestation_object"]))
    assert attestation.fmt == "none", "fmt is %r" % attestation.fmt
    create_data = ClientData(case["create_client_data"].encode())
    NoneAttestation().verify(attestation.att_statement, attestation.auth_data, create_data.hash)

    _, state = server.register_begin(user, user_verification="required", challenge=challenge)
    auth_data = server.register_complete(state, create_data, attestation)
    assert auth_data.flags == 0x5D, "creation flags 0x%02x" % auth_data.flags
    assert auth_data.counter == 0, "creation counter %d" % auth_data.counter
    credential = auth_data.credential_data
    assert credential.aaguid == b"\0" * 16, "AAGUID is not zero"
    assert credential.credential_id == bytes.fromhex(case["credential_id"]), "credential id differs"
    assert isinstance(credential.public_key, ES256), "key is not ES256"

    spki = serialization.load_der_public_key(bytes.fromhex(case["spki"]), default_backend())
    numbers = spki.public_numbers()
    assert numbers.x.to_bytes(32, "big") == credential.public_key[-2], "SPKI x differs from the COSE key"
    assert numbers.y.to_bytes(32, "big") == credential.public_key[-3], "SPKI y differs from the COSE key"

    get_data = ClientData(case["get_client_data"].encode())
    assertion_data = AuthenticatorData(bytes.fromhex(case["auth_data"]))
    assert assertion_data.flags == 0x1D, "sign-in flags 0x%02x" % assertion_data.flags
    assert assertion_data.counter == 0, "sign-in counter %d" % assertion_data.counter
    signature = bytes.fromhex(case["signature"])
    _, state = server.authenticate_begin([credential], user_verification="required", challenge=challenge)
    server.authenticate_complete(state, [credential], credential.credential_id, get_data, assertion_data, signature)

    # The verifier must notice a changed signature, or the check above proves nothing.
    tampered = bytearray(signature)
    tampered[-1] ^= 0x01
    try:
        server.authenticate_complete(state, [credential], credential.credential_id, get_data, assertion_data,
                                     bytes(tampered))
    except ValueError:
        pass
    else:
        raise AssertionError("a tampered signature verified")


def main():
    try:
        check(json.load(sys.stdin))
    except Exception as error:  # every failure is reported the same way
        print("failed: %s: %s" % (type(error).__name__, error))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
