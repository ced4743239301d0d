#!/usr/bin/python3
"""Python's httpx over the helper's socket, the way an application uses it:
one client object, keep-alive, and HTTP/2 by prior knowledge. Prints one
line per reply: its HTTP version, status and body."""
import sys

import httpx

SOCKET = "/run/korvane-vesk/helper.sock"


def client(http2):
    transport = httpx.HTTPTransport(uds=SOCKET, http1=not http2, http2=http2)
    # No netrc, no proxies: the owner may have no home directory here.
    return httpx.Client(transport=transport, base_url="http://localhost", trust_env=False)


def main():
    mode, tries = sys.argv[1], int(sys.argv[2])
    with client(http2=mode == "http2") as session:
        for _ in range(tries):
            if mode == "oversized-start":
                # A real body, more than the socket holds: the reply refuses
                # it from the head, while the client is still sending it.
                reply = session.post(
                    "/start",
                    content=b"x" * 300_000,
                    headers={"content-type": "application/json"},
                )
            else:
                reply = session.get("/logs")
            print(reply.http_version, reply.status_code, reply.text)


if __name__ == "__main__":
    main()
