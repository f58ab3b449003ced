"""A minimal VNC client (RFB 3.8), run as a program by the tests:
    rfb.py PORT [--password PASSWORD] [--type TEXT]

Without a password it asks for no authentication (security type None), whatever the server
offers; with one it answers VNC authentication. Once in, it types TEXT: "^2" is Ctrl+Alt+2
(QEMU's switch to its second screen), a line feed is Enter, every other character its own key.
Then it waits for a screen update, so that every key has been handled before it leaves. It prints
one JSON object: the security types offered, the security result (0 is accepted) and the
server's reason or desktop name.
"""

import argparse
import json
import socket
import struct

RETURN = 0xFF0D
CONTROL, ALT, TWO = 0xFFE3, 0xFFE9, 0x32


def vnc_response(password, challenge):
    # VNC authentication: DES over the challenge, keyed by the password padded to 8 bytes with
    # each byte's bits in reverse order.
    from Cryptodome.Cipher import DES
    key = bytes(int("{:08b}".format(b)[::-1], 2) for b in password.encode()[:8].ljust(8, b"\0"))
    return DES.new(key, DES.MODE_ECB).encrypt(challenge)


def receive(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed by the server after %r" % data)
        data += chunk
    return data


def reason(sock):
    (length,) = struct.unpack(">I", receive(sock, 4))
    return receive(sock, length).decode(errors="replace")


def key(sock, keysym, down):
    sock.sendall(struct.pack(">BBxxI", 4, down, keysym))


def type_text(sock, text):
    i = 0
    while i < len(text):
        if text.startswith("^2", i):
            for keysym in (CONTROL, ALT, TWO):
                key(sock, keysym, 1)
            for keysym in (TWO, ALT, CONTROL):
                key(sock, keysym, 0)
            i += 2
            continue
        keysym = RETURN if text[i] == "\n" else ord(text[i])
        key(sock, keysym, 1)
        key(sock, keysym, 0)
        i += 1


def main(port, password=None, text=""):
    report = {}
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    version = receive(sock, 12)
    report["version"] = version.decode(errors="replace")
    sock.sendall(b"RFB 003.008\n")
    (count,) = struct.unpack(">B", receive(sock, 1))
    if count == 0:
        report["reason"] = reason(sock)
        return report
    report["offered"] = list(receive(sock, count))
    if password is None:
        sock.sendall(b"\x01")
    else:
        sock.sendall(b"\x02")
        # A server that does not offer it rejects the choice at once, with no challenge.
        if 2 in report["offered"]:
            sock.sendall(vnc_response(password, receive(sock, 16)))
    try:
        (report["result"],) = struct.unpack(">I", receive(sock, 4))
    except ConnectionError:
        report["result"] = None
        return report
    if report["result"] != 0:
        report["reason"] = reason(sock)
        return report

    sock.sendall(b"\x01")  # ClientInit: share the desktop
    width, height = struct.unpack(">HH", receive(sock, 4))
    receive(sock, 16)  # pixel format
    report["name"] = reason(sock)
    type_text(sock, text)
    # The server handles messages in order: its answer to this request comes after every key.
    sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height))
    report["update"] = receive(sock, 1)[0]
    return report


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--password")
    parser.add_argument("--type", default="")
    arguments = parser.parse_args()
    print(json.dumps(main(arguments.port, arguments.password, arguments.type)))
