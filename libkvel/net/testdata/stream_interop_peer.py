#!/usr/bin/env python3
"""The far end of the stream interop test, built on dissononce.

Usage: stream_interop_peer.py PORT PROLOGUE_HEX

Dials 127.0.0.1:PORT over TCP and speaks the node's stream records: a 4-byte
big-endian length, then the body. The Noise_XX_25519_ChaChaPoly_SHA256
handshake messages travel raw, one per record, this side initiating; then
every record is one sealed frame (type, flags, channel big-endian, payload).
It sends one frame of type 3 on channel 0x0102, opens one frame and prints
"static <hex of its static key>" and "frame <type> <channel> <payload hex>".
Any failure ends the process with status 1.
"""
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


def main():
    port = int(sys.argv[1])
    prologue = bytes.fromhex(sys.argv[2])
    link = socket.create_connection(("127.0.0.1", port), timeout=10)

    def send(body):
        link.sendall(struct.pack(">I", len(body)) + bytes(body))

    def receive_exactly(count):
        data = b""
        while len(data) < count:
            chunk = link.recv(count - len(data))
            if not chunk:
                raise EOFError("the node closed the stream")
            data += chunk
        return data

    def receive():
        (length,) = struct.unpack(">I", receive_exactly(4))
        return receive_exactly(length)

    dh = X25519DH()
    static = dh.generate_keypair()
    handshake = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    handshake.initialize(XXHandshakePattern(), True, prologue, s=static)

    message = bytearray()
    handshake.write_message(b"", message)
    send(message)
    handshake.read_message(receive(), bytearray())
    message = bytearray()
    ciphers = handshake.write_message(b"", message)
    send(message)
    if ciphers is None:
        raise RuntimeError("handshake did not finish")
    sending, receiving = ciphers

    frame = struct.pack(">BBH", 3, 0, 0x0102) + b"from dissononce"
    send(sending.encrypt_with_ad(b"", frame))
    opened = receiving.decrypt_with_ad(b"", receive())
    kind, _flags, channel = struct.unpack(">BBH", opened[:4])
    print("static " + static.public.data.hex())
    print("frame %d %d %s" % (kind, channel, opened[4:].hex()))
    link.close()


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # reported to the test through the exit status
        print("stream_interop_peer: %r" % (error,), file=sys.stderr)
        sys.exit(1)
