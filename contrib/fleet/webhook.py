#!/usr/bin/env python3
"""A webhook receiver for Alertmanager that keeps what it is sent: each notification's JSON
body as one line of a file. The fleet's Alertmanager posts to it, and the fleet's test reads
what reached it.

  webhook.py --listen ADDRESS --port-file FILE --log FILE

Binds ADDRESS on a port the system picks and writes that port to FILE once it listens.
"""
import argparse
import http.server
import json
import os
import pathlib
import sys
import threading

LIMIT = 1 << 20  # a notification of a few hundred alerts; refuse anything larger


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            length = -1
        if not 0 <= length <= LIMIT:
            self.send_error(411 if length < 0 else 413)
            return
        body = self.rfile.read(length)
        try:
            notification = json.loads(body)
        except ValueError:
            self.send_error(400, "not JSON")
            return
        with self.server.lock, open(self.server.log, "a") as out:
            out.write(json.dumps(notification, separators=(",", ":")) + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, format, *args):
        sys.stderr.write("webhook: " + format % args + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer((args.listen, 0), Receiver)
    server.log = args.log
    server.lock = threading.Lock()  # one line per notification, whole
    port_file = pathlib.Path(args.port_file)
    partial = port_file.with_suffix(".partial")
    partial.write_text(f"{server.server_address[1]}\n")
    os.replace(partial, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
