#!/usr/bin/env python3
"""A DNS server that reads every query and never answers.

Usage: silent_dns.py READY_FILE

Listens on 127.0.0.1:53 over UDP and TCP (TCP connections are accepted
and held open), creates READY_FILE once both are bound, and runs until
killed.
"""
import socket
import sys
import threading

udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 53))
tcp = socket.create_server(("127.0.0.1", 53))


def hold():
    kept = []
    while True:
        conn, _ = tcp.accept()
        kept.append(conn)


threading.Thread(target=hold, daemon=True).start()
open(sys.argv[1], "w").close()
while True:
    udp.recvfrom(512)
