#!/usr/bin/env python3
"""The client side of the Core's address, as the owner's application holds
it: listens at ADDRESS, and asks every Core that connects to write TEXT to
its standard error (the stand-in Core's "say" command). Runs until killed."""
import os
import socket
import sys

address, text = sys.argv[1], sys.argv[2]
try:
    os.unlink(address)
except FileNotFoundError:
    pass
listener = socket.socket(socket.AF_UNIX)
listener.bind(address)
listener.listen(8)
held = []  # each Core's connection stays open while it runs
while True:
    core, _ = listener.accept()
    core.sendall(f"say {text}\n".encode())
    held.append(core)
