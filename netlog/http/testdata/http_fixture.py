#!/usr/bin/env python3
"""A loopback HTTP server for the HTTP client's tests, on Python's own http.server.

Prints its port on the first line of standard output, then serves until it is ended. Paths:
  /length/N          N body bytes with a Content-Length
  /chunked/N         N body bytes in chunks of random sizes, some with chunk extensions
  /trailer/N         as /chunked/N, with trailer lines after the last chunk
  /interim-length/N  100 Continue and 103 Early Hints, then N body bytes with a Content-Length
  /interim-chunked/N the same interim answers, then N body bytes chunked
  /both/N            N body bytes chunked under a Content-Length that is wrong
  /close/N           N body bytes without a length, ended by closing the connection
  /reset/N?key=K     first request for K: half the body, then a reset; later ones: the whole body
  /stall/N?key=K     first request for K: half the body, then nothing until the client goes; later: whole
Body byte i is ((i * 131) + (i >> 8)) & 0xff.
"""
import http.server
import random
import socket
import struct
import sys
import threading
import urllib.parse


def body(n):
    return bytes(((i * 131) + (i >> 8)) & 0xFF for i in range(n))


hits = {}
hits_lock = threading.Lock()


def first_hit(key):
    with hits_lock:
        hits[key] = hits.get(key, 0) + 1
        return hits[key] == 1


INTERIM = b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
        key = query.get("key", [""])[0]
        if len(parts) != 2 or not parts[1].isdigit():
            self.send_error(404)
            return
        kind, n = parts[0], int(parts[1])
        data = body(n)
        if kind.startswith("interim-"):
            self.wfile.write(INTERIM)
            kind = kind[len("interim-") :]
        if kind == "length":
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(data)
        elif kind in ("chunked", "trailer", "both"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            if kind == "both":
                self.send_header("Content-Length", str(n // 2 + 7))
            self.end_headers()
            self.write_chunks(data, kind == "trailer")
        elif kind == "close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            for at in range(0, n, 50000):
                self.wfile.write(data[at : at + 50000])
            self.close_connection = True
        elif kind in ("reset", "stall"):
            whole = not first_hit(kind + key)
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(data if whole else data[: n // 2])
            self.wfile.flush()
            if whole:
                return
            if kind == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                self.connection.settimeout(60)
                try:
                    while self.connection.recv(65536):
                        pass
                except OSError:
                    pass
            self.close_connection = True
        else:
            self.send_error(404)


    def write_chunks(self, data, trailers):
        n = len(data)
        rng = random.Random(n)
        at = 0
        while at < n:
            size = min(n - at, rng.randint(1, 70000))
            extension = ";piece=%d" % at if rng.random() < 0.3 else ""
            self.wfile.write(b"%x%s\r\n" % (size, extension.encode()) + data[at : at + size] + b"\r\n")
            at += size
        self.wfile.write(b"0\r\n")
        if trailers:
            self.wfile.write(b"X-Checksum: %d\r\nX-Served-By: fixture\r\n" % (sum(data) & 0xFFFF))
        self.wfile.write(b"\r\n")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
