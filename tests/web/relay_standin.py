#!/usr/bin/env python3
"""Stands in for the relay's stream tunnel: replays each request from loopback against the web
access server at 127.0.0.1:PORT with "host", "origin" and "x-quilm-via" dropped and
"x-quilm-via: relay" added; an upgrade is spliced both ways. Prints its own port, and ends when
its standard input closes."""
import socket
import sys
import threading

target = int(sys.argv[1])


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    head = b""
    while b"\r\n\r\n" not in head:
        data = client.recv(65536)
        if not data:
            client.close()
            return
        head += data
    head, rest = head.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    kept = [lines[0]]
    upgrade = False
    for line in lines[1:]:
        name = line.split(b":", 1)[0].strip().lower()
        if name in (b"host", b"origin", b"x-quilm-via", b"connection"):
            if name == b"connection" and b"upgrade" in line.lower():
                upgrade = True
                kept.append(line)
            continue
        kept.append(line)
    kept.append(b"host: 127.0.0.1:%d" % target)
    kept.append(b"x-quilm-via: relay")
    if not upgrade:
        # One request per tunnelled stream, as the relay replays them.
        kept.append(b"connection: close")
    upstream = socket.create_connection(("127.0.0.1", target))
    upstream.sendall(b"\r\n".join(kept) + b"\r\n\r\n" + rest)
    threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
    pump(upstream, client)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)

    def accept():
        while True:
            c, _ = listener.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


main()
