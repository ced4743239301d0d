#!/usr/bin/env python3
"""Connects to the helper's socket, sends a request (http1 or http2), and
prints what came back: "closed N" when the helper closed after N bytes,
"open N" when it kept the connection for 5 s, "connect-failed ERROR"."""
import socket
import sys

path, protocol = sys.argv[1], sys.argv[2]
requests = {
    "http1": b"GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n",
    # The client preface and an empty SETTINGS frame.
    "http2": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00",
}
connection = socket.socket(socket.AF_UNIX)
connection.settimeout(5)
try:
    connection.connect(path)
except OSError as error:
    print("connect-failed", error.strerror)
    sys.exit(0)
received = 0
try:
    connection.sendall(requests[protocol])
except OSError:
    pass  # closed before the request was taken
try:
    while True:
        chunk = connection.recv(4096)
        if not chunk:
            print("closed", received)
            break
        received += len(chunk)
except (ConnectionResetError, BrokenPipeError):
    print("closed", received)
except socket.timeout:
    print("open", received)
