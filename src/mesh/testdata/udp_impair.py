#!/usr/bin/env python3
"""A UDP proxy on loopback that drops and delays datagrams both ways.

    udp_impair.py --target 127.0.0.1:PORT [--loss 0.05] [--delay-ms 20] [--seed 1]

Prints "listening 127.0.0.1:PORT" once bound and runs until killed. Each
client address gets its own upstream socket, so replies find their way back.
Loss is drawn from a seeded generator: a run is repeatable.
"""
import argparse
import heapq
import random
import select
import socket
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", required=True)
    ap.add_argument("--loss", type=float, default=0.0)
    ap.add_argument("--delay-ms", type=float, default=0.0)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    host, port = a.target.rsplit(":", 1)
    target = (host, int(port))
    rng = random.Random(a.seed)

    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(("127.0.0.1", 0))
    print("listening 127.0.0.1:%d" % front.getsockname()[1], flush=True)

    upstream = {}  # client address -> socket towards the target
    owner = {}     # upstream socket -> client address
    queue = []     # (due, seq, socket, data, address)
    seq = 0
    while True:
        timeout = None
        if queue:
            timeout = max(0.0, queue[0][0] - time.monotonic())
        readable, _, _ = select.select([front] + list(owner), [], [], timeout)
        now = time.monotonic()
        for s in readable:
            data, addr = s.recvfrom(65536)
            if rng.random() < a.loss:
                continue
            if s is front:
                up = upstream.get(addr)
                if up is None:
                    up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    up.bind(("127.0.0.1", 0))
                    upstream[addr] = up
                    owner[up] = addr
                out = (up, data, target)
            else:
                out = (front, data, owner[s])
            seq += 1
            heapq.heappush(queue, (now + a.delay_ms / 1000.0, seq) + out)
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, s, data, addr = heapq.heappop(queue)
            s.sendto(data, addr)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
