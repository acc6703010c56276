#!/usr/bin/env python3
"""The far end of the Noise interop test, built on dissononce.

Usage: noise_interop_peer.py initiator|responder PROLOGUE_HEX

Runs Noise_XX_25519_ChaChaPoly_SHA256 with a fresh static key over frames of a
4-byte big-endian length and a body on stdin and stdout. After the handshake it
sends its static public key and the remote static key it learned (64 bytes),
two transport messages of its own, then opens two transport messages and
sends back what each opened to. Any failure ends the process with status 1.
"""
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


def send(body):
    sys.stdout.buffer.write(struct.pack(">I", len(body)) + bytes(body))
    sys.stdout.buffer.flush()


def receive_exactly(count):
    data = b""
    while len(data) < count:
        chunk = sys.stdin.buffer.read(count - len(data))
        if not chunk:
            raise EOFError("peer closed the pipe")
        data += chunk
    return data


def receive():
    (length,) = struct.unpack(">I", receive_exactly(4))
    return receive_exactly(length)


def main():
    initiator = sys.argv[1] == "initiator"
    prologue = bytes.fromhex(sys.argv[2])
    dh = X25519DH()
    static = dh.generate_keypair()
    handshake = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    handshake.initialize(XXHandshakePattern(), initiator, prologue, s=static)

    def write():
        buffer = bytearray()
        result = handshake.write_message(b"", buffer)
        send(buffer)
        return result

    def read():
        return handshake.read_message(receive(), bytearray())

    if initiator:
        write()
        read()
        ciphers = write()
    else:
        read()
        write()
        ciphers = read()
    if ciphers is None:
        raise RuntimeError("handshake did not finish")
    sending, receiving = (ciphers[0], ciphers[1]) if initiator else (ciphers[1], ciphers[0])

    send(static.public.data + handshake.rs.data)
    for i in range(2):
        send(sending.encrypt_with_ad(b"", ("from dissononce %d" % i).encode()))
    for _ in range(2):
        send(receiving.decrypt_with_ad(b"", receive()))


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # reported to the test through the exit status
        print("noise_interop_peer: %r" % (error,), file=sys.stderr)
        sys.exit(1)
