#!/usr/bin/env python3
"""Moves bytes over one TCP connection and prints what arrived: "<bytes> <sha256>".

  xfer.py recv ADDR PORT            listen, read one connection to its end, print bytes and sum
  xfer.py send ADDR PORT FILE       connect, send the file, close
  xfer.py serve ADDR PORT FILE      listen, send the file to one connection, close
  xfer.py fetch ADDR PORT           connect, read to the end, print bytes and sum
"""
import hashlib
import socket
import sys

CHUNK = 1 << 20


def drain(conn):
    h = hashlib.sha256()
    n = 0
    while True:
        b = conn.recv(CHUNK)
        if not b:
            break
        h.update(b)
        n += len(b)
    print(n, h.hexdigest(), flush=True)


def pour(conn, path):
    with open(path, "rb") as f:
        while True:
            b = f.read(CHUNK)
            if not b:
                break
            conn.sendall(b)
    conn.shutdown(socket.SHUT_WR)
    # Wait for the peer's close so nothing is cut off by ours.
    while conn.recv(CHUNK):
        pass


def listener(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, int(port)))
    s.listen(1)
    s.settimeout(120)
    print("listening", flush=True)
    conn, _ = s.accept()
    conn.settimeout(300)
    return conn


def main():
    mode = sys.argv[1]
    if mode == "recv":
        drain(listener(sys.argv[2], sys.argv[3]))
    elif mode == "serve":
        pour(listener(sys.argv[2], sys.argv[3]), sys.argv[4])
    elif mode == "send":
        c = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=300)
        pour(c, sys.argv[4])
    elif mode == "fetch":
        c = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=300)
        drain(c)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
