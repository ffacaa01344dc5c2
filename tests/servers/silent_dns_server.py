#!/usr/bin/env python3
"""A DNS server for tests that never answers.

Binds 127.0.0.1:53 over UDP and TCP (so that a lookup meets neither a refusal nor a closed port),
takes every query and answers none. Writes --ready-file once it listens and appends one line per
query to --query-log. Ends after --lifetime seconds whatever happens.
"""
import argparse
import os
import select
import socket
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--query-log", required=True)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()
    end = time.monotonic() + args.lifetime

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", 53))
    tcp.listen(8)
    temporary = args.ready_file + ".tmp"
    with open(temporary, "w") as f:
        f.write("ready\n")
    os.rename(temporary, args.ready_file)

    held = []  # TCP connections kept open, unanswered
    while time.monotonic() < end:
        readable, _, _ = select.select([udp, tcp], [], [], 0.2)
        for s in readable:
            if s is udp:
                data, _ = udp.recvfrom(4096)
                kind = "udp"
            else:
                conn, _ = tcp.accept()
                held.append(conn)
                kind = "tcp"
            with open(args.query_log, "a") as f:
                f.write("%s query\n" % kind)
    for conn in held:
        conn.close()


if __name__ == "__main__":
    main()
