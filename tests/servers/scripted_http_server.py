#!/usr/bin/env python3
"""An HTTP server for tests that misbehaves on cue.

Listens on 127.0.0.1 (a free port, written to --port-file once it listens), takes up to
--connections connections one after the other, saves each raw request head to --request-log and
answers with the framing named by --case around the bytes of --body. Every wait is bounded and
the server ends after --lifetime seconds whatever happens, so a test never hangs on it.
"""
import argparse
import os
import socket
import struct
import sys
import time

REQUEST_LIMIT = 65536


def head(status, reason, headers):
    lines = ["HTTP/1.1 %d %s" % (status, reason)] + headers
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def length_head(body, status=200, reason="OK"):
    return head(status, reason, ["Content-Length: %d" % len(body), "Connection: close"])


def send_all(conn, data):
    conn.sendall(data)


def finish(conn):
    """Orderly close: FIN after everything sent."""
    try:
        conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def reset(conn):
    """Abortive close: RST instead of FIN."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def wait_for_peer_close(conn, seconds):
    """Keeps the connection open until the client closes it or `seconds` pass."""
    conn.settimeout(0.2)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if conn.recv(4096) == b"":
                return
        except socket.timeout:
            continue
        except OSError:
            return


def chunked(body, sizes=(1, 7, 300, 4096), last_chunk=True):
    """The body in chunks of varying sizes, with chunk extensions, then (unless `last_chunk` is
    false) the last chunk and trailers."""
    out = bytearray()
    at, i = 0, 0
    while at < len(body):
        n = sizes[i % len(sizes)]
        piece = body[at:at + n]
        out += b"%x;name=value%d\r\n" % (len(piece), i) + piece + b"\r\n"
        at += len(piece)
        i += 1
    if last_chunk:
        out += b"0\r\nX-Trailer: done\r\nX-Other: 1\r\n\r\n"
    return bytes(out)


def case_length(conn, body, args):
    send_all(conn, length_head(body) + body)
    finish(conn)


def case_status(status, reason):
    def answer(conn, body, args):
        text = b"<html>%d</html>\n" % status
        extra = ["Location: http://127.0.0.1/elsewhere"] if status in (301, 302) else []
        send_all(conn, head(status, reason,
                            extra + ["Content-Length: %d" % len(text), "Connection: close"]) + text)
        finish(conn)
    return answer


def case_continue_then_ok(conn, body, args):
    send_all(conn, b"HTTP/1.1 100 Continue\r\n\r\n" + length_head(body) + body)
    finish(conn)


def case_close_mid_body(conn, body, args):
    send_all(conn, length_head(body) + body[:len(body) // 2])
    time.sleep(0.2)
    finish(conn)


def case_close_before_body(conn, body, args):
    send_all(conn, length_head(body))
    time.sleep(0.2)
    finish(conn)


def case_reset_mid_body(conn, body, args):
    send_all(conn, length_head(body) + body[:len(body) // 2])
    time.sleep(0.5)
    reset(conn)


def case_no_length(conn, body, args):
    send_all(conn, head(200, "OK", ["Connection: close"]) + body)
    finish(conn)


def case_chunked(conn, body, args):
    send_all(conn, head(200, "OK", ["Transfer-Encoding: chunked"]) + chunked(body))
    finish(conn)


def case_chunked_cut(conn, body, args):
    """A chunked body that ends, in order, before its last chunk."""
    data = chunked(body)
    send_all(conn, head(200, "OK", ["Transfer-Encoding: chunked"]) + data[:len(data) // 2])
    time.sleep(0.2)
    finish(conn)


def case_chunked_with_length_then_reset(conn, body, args):
    """A chunked body that also announces its length: every body byte arrives, then the
    connection is reset where the last chunk belongs."""
    send_all(conn, head(200, "OK", ["Content-Length: %d" % len(body), "Transfer-Encoding: chunked"])
             + chunked(body, last_chunk=False))
    time.sleep(0.5)
    reset(conn)


def case_bad_chunk_size(conn, body, args):
    send_all(conn, head(200, "OK", ["Transfer-Encoding: chunked"]) + b"zz\r\n" + body + b"\r\n0\r\n\r\n")
    wait_for_peer_close(conn, 10)


def case_overflowing_chunk_size(conn, body, args):
    send_all(conn, head(200, "OK", ["Transfer-Encoding: chunked"]) + b"100000000\r\n" + body)
    wait_for_peer_close(conn, 10)


def case_silent(conn, body, args):
    wait_for_peer_close(conn, args.lifetime)


def drip(conn, data, args):
    """`data` a byte at a time, --interval seconds apart."""
    for byte in data:
        send_all(conn, bytes([byte]))
        time.sleep(args.interval)


def case_drip(conn, body, args):
    drip(conn, length_head(body) + body, args)
    finish(conn)


def case_drip_body(conn, body, args):
    """The head at once, then the body a byte at a time."""
    send_all(conn, length_head(body))
    drip(conn, body, args)
    finish(conn)


def stream_until_closed(conn, args, data):
    """Sends `data` again and again until the client goes away or the lifetime ends."""
    end = time.monotonic() + args.lifetime
    conn.settimeout(1.0)
    while time.monotonic() < end:
        try:
            conn.sendall(data)
        except socket.timeout:
            continue
        except OSError:
            return


def case_header_flood(conn, body, args):
    """A status line, then short header lines without end."""
    send_all(conn, b"HTTP/1.1 200 OK\r\n")
    stream_until_closed(conn, args, b"X-Filler: a\r\n" * 4096)


def case_huge_length(conn, body, args):
    """A length of almost 2 GiB, and bytes for as long as the client takes them."""
    send_all(conn, head(200, "OK", ["Content-Length: 2147483000", "Connection: close"]))
    stream_until_closed(conn, args, body or b"x" * 65536)


def case_endless_no_length(conn, body, args):
    """No length: the body would end with the connection, which the server never ends."""
    send_all(conn, head(200, "OK", ["Connection: close"]))
    stream_until_closed(conn, args, body or b"x" * 65536)


# The "ranges" case: a file that honours Range and If-Range, each connection answered by the next
# step of --plan ("whole" once the plan is used up). A step is a kind and, for the kinds that
# cut the body, a count of KiB: "break:16" sends 16 KiB of what was asked and closes, "reset:16"
# resets instead, "stall:16" goes quiet until the client leaves; "drop" closes after the request
# without a byte; "change" puts the second version of the file (--body2, a new validator) in
# place and answers whole; "full200" answers a Range with the whole file; "416" refuses the
# range; "badrange" answers with a Content-Range one byte off; "404" has no file.
VERSIONS = [('"v1"', "Tue, 01 Dec 2026 10:00:00 GMT"), ('"v2"', "Wed, 02 Dec 2026 10:00:00 GMT")]


def request_fields(request):
    fields = {}
    for line in request.split(b"\r\n")[1:]:
        name, sep, value = line.partition(b":")
        if sep:
            fields[name.strip().lower().decode("latin-1")] = value.strip().decode("latin-1")
    return fields


def answer_range_step(conn, request, args, state):
    step = args.plan[state["step"]] if state["step"] < len(args.plan) else "whole"
    state["step"] += 1
    kind, _, kib = step.partition(":")
    if kind == "change":
        state["version"] = 1
    body = state["bodies"][state["version"]]
    etag, modified = VERSIONS[state["version"]]
    validator = {"etag": etag, "last-modified": modified}.get(args.validator)
    extra = {"etag": ["ETag: " + etag], "last-modified": ["Last-Modified: " + modified]}.get(
        args.validator, [])
    fields = request_fields(request)
    start = 0
    asked = fields.get("range", "")
    if (asked.startswith("bytes=") and asked.endswith("-") and kind != "full200"
            and fields.get("if-range", validator) == validator):
        start = int(asked[6:-1])
    if kind == "drop":
        finish(conn)
        return
    if kind == "404":
        case_status(404, "Not Found")(conn, body, args)
        return
    if kind == "416" or start > len(body):
        send_all(conn, head(416, "Range Not Satisfiable",
                            ["Content-Range: bytes */%d" % len(body), "Content-Length: 0",
                             "Connection: close"]))
        finish(conn)
        return
    data = body[start:]
    if start > 0:
        first = start + 1 if kind == "badrange" else start
        answer = head(206, "Partial Content",
                      extra + ["Content-Range: bytes %d-%d/%d" % (first, len(body) - 1, len(body)),
                               "Content-Length: %d" % len(data), "Connection: close"])
    else:
        answer = head(200, "OK", extra + ["Content-Length: %d" % len(body), "Connection: close"])
    if kind in ("break", "reset", "stall"):
        data = data[:int(kib) * 1024]
    # Logged before sending: the client may have what it asked for before a later write.
    if args.sent_log:
        with open(args.sent_log, "a") as f:
            f.write("%d\n" % len(data))
    send_all(conn, answer + data)
    if kind == "reset":
        time.sleep(0.2)
        reset(conn)
    elif kind == "stall":
        wait_for_peer_close(conn, 10)
    else:
        finish(conn)


# The "forward" case: a link to the real server on 127.0.0.1:--upstream that breaks. Each request
# is passed on and the answer passed back; after every --cut-every bytes of answers (counted over
# all connections) the link is cut, both sides closed at once, --cuts times in all. The body bytes
# passed back go to --sent-log, a line per answer.
def forward_with_cuts(conn, request, args, state):
    upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window: little of the answer waits in this link's buffers when it is cut.
    upstream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    upstream.settimeout(10)
    head_seen, passed = b"", 0
    try:
        upstream.connect(("127.0.0.1", args.upstream))
        upstream.sendall(request)
        while True:
            want = 65536
            if state["cuts"] < args.cuts:
                want = min(want, state["until_cut"])
            data = upstream.recv(want)
            if not data:
                break
            send_all(conn, data)
            if head_seen is not None:
                head_seen += data
                end = head_seen.find(b"\r\n\r\n")
                if end >= 0:
                    passed += len(head_seen) - end - 4
                    head_seen = None
            else:
                passed += len(data)
            if state["cuts"] < args.cuts:
                state["until_cut"] -= len(data)
                if state["until_cut"] == 0:
                    state["cuts"] += 1
                    state["until_cut"] = args.cut_every
                    reset(conn)
                    reset(upstream)
                    break
    finally:
        upstream.close()
        if args.sent_log:
            with open(args.sent_log, "a") as f:
                f.write("%d\n" % passed)
    finish(conn)


CASES = {
    "length": case_length,
    "not_found": case_status(404, "Not Found"),
    "server_error": case_status(500, "Internal Server Error"),
    "moved": case_status(301, "Moved Permanently"),
    "continue_then_ok": case_continue_then_ok,
    "close_mid_body": case_close_mid_body,
    "close_before_body": case_close_before_body,
    "reset_mid_body": case_reset_mid_body,
    "no_length": case_no_length,
    "chunked": case_chunked,
    "chunked_cut": case_chunked_cut,
    "chunked_with_length_then_reset": case_chunked_with_length_then_reset,
    "bad_chunk_size": case_bad_chunk_size,
    "overflowing_chunk_size": case_overflowing_chunk_size,
    "silent": case_silent,
    "drip": case_drip,
    "drip_body": case_drip_body,
    "header_flood": case_header_flood,
    "huge_length": case_huge_length,
    "endless_no_length": case_endless_no_length,
    "ranges": None,
    "forward": None,
}


def read_request(conn, deadline):
    data = b""
    conn.settimeout(0.2)
    while b"\r\n\r\n" not in data and len(data) < REQUEST_LIMIT and time.monotonic() < deadline:
        try:
            piece = conn.recv(4096)
        except socket.timeout:
            continue
        if not piece:
            break
        data += piece
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--body", help="file whose bytes are the body")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--request-log")
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--lifetime", type=float, default=60)
    parser.add_argument("--interval", type=float, default=0.1,
                        help="seconds between the bytes of the drip cases")
    parser.add_argument("--serve", action="append", default=[], metavar="NAME=FILE",
                        help="a request whose path ends in /NAME is answered properly with the "
                             "bytes of FILE; the case answers the others")
    parser.add_argument("--plan", type=lambda text: [step for step in text.split(",") if step], default=[],
                        help="the ranges case: steps, one per connection, comma-separated")
    parser.add_argument("--body2", help="the ranges case: the file after a \"change\" step")
    parser.add_argument("--validator", choices=["etag", "last-modified", "none"], default="etag")
    parser.add_argument("--sent-log", help="the ranges and forward cases: body bytes sent, a line "
                        "per answer")
    parser.add_argument("--upstream", type=int, help="the forward case: the real server's port")
    parser.add_argument("--cut-every", type=int, default=1 << 20,
                        help="the forward case: bytes of answers between cuts")
    parser.add_argument("--cuts", type=int, default=0, help="the forward case: cuts in all")
    args = parser.parse_args()
    served = {}
    for pair in args.serve:
        name, _, path = pair.partition("=")
        with open(path, "rb") as f:
            served[name] = f.read()

    body = b""
    if args.body:
        with open(args.body, "rb") as f:
            body = f.read()
    end = time.monotonic() + args.lifetime
    state = {"step": 0, "version": 0, "bodies": [body, body], "cuts": 0,
             "until_cut": args.cut_every}
    if args.body2:
        with open(args.body2, "rb") as f:
            state["bodies"][1] = f.read()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    listener.settimeout(0.2)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(temporary, args.port_file)

    accepted = 0
    while accepted < args.connections and time.monotonic() < end:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        accepted += 1
        with conn:
            request = read_request(conn, min(end, time.monotonic() + 10))
            if args.request_log:
                with open(args.request_log, "ab") as f:
                    f.write(request)
            target = request.split(b" ")[1] if request.count(b" ") >= 2 else b""
            name = target.rsplit(b"/", 1)[-1].decode("latin-1")
            try:
                if name in served:
                    case_length(conn, served[name], args)
                elif args.case == "ranges":
                    answer_range_step(conn, request, args, state)
                elif args.case == "forward":
                    forward_with_cuts(conn, request, args, state)
                else:
                    CASES[args.case](conn, body, args)
            except OSError as error:
                print("scripted server: %s" % error, file=sys.stderr)
    listener.close()


if __name__ == "__main__":
    main()
