#!/usr/bin/env python3
# One guest connection of QEMU's user network, relayed to a server on this machine's loopback.
#
#   guestfwd=tcp:10.0.2.100:8080-cmd:python3 tools/e2e/relay.py PORT
#
# QEMU starts the command for each connection the guest opens, with the connection on its
# standard input and output; the relay opens a fresh connection to 127.0.0.1:PORT (never another
# address) and copies bytes both ways until either side closes, or 30 seconds of silence.
import os
import select
import socket
import sys

port = int(sys.argv[1])
try:
    server = socket.create_connection(("127.0.0.1", port), timeout=5)
except OSError:
    sys.exit(1)  # the server is down: the guest sees its connection closed
guest_in, guest_out = sys.stdin.fileno(), sys.stdout.fileno()
open_in = True
while True:
    readable, _, _ = select.select([server] + ([guest_in] if open_in else []), [], [], 30)
    if not readable:
        break
    if guest_in in readable:
        data = os.read(guest_in, 65536)
        if not data:
            open_in = False
            server.shutdown(socket.SHUT_WR)
        else:
            server.sendall(data)
    if server in readable:
        data = server.recv(65536)
        if not data:
            break
        os.write(guest_out, data)
