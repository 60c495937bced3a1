"""Serves the demo site on loopback: an ordinary HTTP server over the folder site/, whose main page can be
held back for a moment so that the launcher's loading page shows first.

    python3 serve.py PORTFILE [MAIN_DELAY_SECONDS]

The chosen free port is written to PORTFILE once the server listens.
"""
import functools
import http.server
import os
import socketserver
import sys
import time

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")


class Handler(http.server.SimpleHTTPRequestHandler):
    main_delay = 0.0

    def do_GET(self):
        if self.path.split("?")[0] == "/main.html" and self.main_delay > 0:
            time.sleep(self.main_delay)
        super().do_GET()

    def log_message(self, format, *args):
        sys.stderr.write("site: " + (format % args) + "\n")


class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        # The plain bind: the HTTP server's own looks the bound address up by name, which is a lookup that
        # a loopback demo has no need of.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]


def main():
    port_file = sys.argv[1]
    Handler.main_delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
    handler = functools.partial(Handler, directory=SITE)
    server = Server(("127.0.0.1", 0), handler)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
