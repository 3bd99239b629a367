#!/usr/bin/env python3
"""The outside web services the desktop seam asks, stood in on loopback for
the demo and the browser tests (scripts/standin.sh starts it):

  GET /ip             the caller's address as plain text (an address echo)
  GET /generate_204   204 without content (the captive probe on an open network)
  anything else       404

Usage: web.py PORT_FILE

Listens on 127.0.0.1 only, on a port the system picks, and writes that port
to PORT_FILE once it listens. SIGTERM stops it.
"""
import http.server
import os
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/ip":
            self.answer(200, (self.client_address[0] + "\n").encode())
        elif path == "/generate_204":
            self.answer(204, b"")
        else:
            self.answer(404, "не найдено\n".encode())

    def answer(self, status, body):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("использование: web.py PORT_FILE\n")
        return 2
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port_file = sys.argv[1]
    # The port appears whole or not at all: the caller waits for the file.
    with open(port_file + ".new", "w", encoding="utf-8") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(port_file + ".new", port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
