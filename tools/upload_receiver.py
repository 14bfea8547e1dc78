#!/usr/bin/env python3
"""The local crash-upload receiver, for tests and the demo.

Listens on 127.0.0.1 (port 80 by default: the helper always connects to
port 80) and stores the body of every PUT under --store, in a directory named
after the request path, with the request line and headers beside it:

    <store>/<name>/<n>.body
    <store>/<name>/<n>.headers

<name> is the request path without its query, without leading and trailing
'/', every character but letters, digits, '.', '_' and '-' made '_' (so
"/crashreport/case-12/status-500" is stored as crashreport_case-12_status-500),
cut to 200 characters. <n> counts the uploads of the run from 1. Both files
appear whole, the body first, before the answer is sent.

The answer is chosen by segments of the request path, so that tests running
at the same time choose their own answers with their own paths:

    status-NNN   answer status NNN (default 200): 200 comes with an empty
                 body, 201 with a short one, 204 with none and no length
                 (as a stock web server's PUT handler answers), any other
                 with one that names the status
    delay-MS     wait MS milliseconds before answering
    close        read the body, then close the connection without an answer
    bigheaders   answer with a header block longer than 2,048 bytes
    endless      answer with a body that does not end until the client
                 goes (or a minute has passed)
    trickle-MS   send the whole answer, from its status line on, one byte
                 every MS milliseconds (until the client goes, or ten
                 minutes have passed)

--pidfile writes the process id once the socket is bound; SIGTERM ends it.
"""
import argparse
import http.server
import os
import re
import signal
import socketserver
import sys
import threading
import time

store = "."
# Crash archives are small; a larger body is refused rather than held in memory.
MAX_BODY = 256 << 20
counter_lock = threading.Lock()
counter = 0


def safe_name(path):
    name = re.sub(r"[^A-Za-z0-9._-]", "_", path.strip("/")) or "_"
    return name[:200]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("receiver: " + (fmt % args) + "\n")

    def do_PUT(self):
        global counter
        try:
            length = int(self.headers.get("Content-Length", "0") or 0)
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            self.send_error(400 if length < 0 else 413)
            return
        body = bytearray()
        while len(body) < length:
            chunk = self.rfile.read(min(length - len(body), 1 << 20))
            if not chunk:
                break
            body += chunk
        directory = os.path.join(store, safe_name(self.path.split("?")[0]))
        os.makedirs(directory, exist_ok=True)
        with counter_lock:
            counter += 1
            n = counter
        base = os.path.join(directory, str(n))
        with open(base + ".headers.tmp", "w") as f:
            f.write(self.requestline + "\n")
            for key, value in self.headers.items():
                f.write("%s: %s\n" % (key, value))
        with open(base + ".body.tmp", "wb") as f:
            f.write(body)
        # Whole files only: a reader never sees one half-written.
        os.replace(base + ".body.tmp", base + ".body")
        os.replace(base + ".headers.tmp", base + ".headers")

        segments = self.path.split("?")[0].split("/")
        status = 200
        big = False
        endless = False
        trickle = None
        for s in segments:
            m = re.fullmatch(r"status-(\d{3})", s)
            if m:
                status = int(m.group(1))
            m = re.fullmatch(r"delay-(\d+)", s)
            if m:
                time.sleep(int(m.group(1)) / 1000.0)
            if s == "close":
                self.close_connection = True
                return
            if s == "bigheaders":
                big = True
            if s == "endless":
                endless = True
            m = re.fullmatch(r"trickle-(\d+)", s)
            if m:
                trickle = int(m.group(1)) / 1000.0
        if status == 200 or status == 204:
            reply = b""
        elif status == 201:
            reply = b"created\n"
        else:
            reply = ("upload refused with status %d\n" % status).encode()
        # One request a connection, as the helper makes one upload a run: a
        # client's pooled connection never carries one test's request into
        # another's answer.
        self.close_connection = True
        try:
            if trickle is not None:
                self.trickle(status, reply, trickle)
            else:
                self.answer(status, reply, big, endless)
        except OSError:
            pass  # the client gave up waiting

    def answer(self, status, reply, big, endless):
        self.send_response(status)
        self.send_header("Connection", "close")
        self.send_header("Content-Type", "text/plain")
        if not endless and status != 204:
            self.send_header("Content-Length", str(len(reply)))
        if big:
            self.send_header("X-Padding", "p" * 3000)
        self.end_headers()
        self.wfile.write(reply)
        if endless:
            # Without a length the body ends with the connection, which
            # this end does not close; bounded all the same.
            line = b"and more\n" * 1024
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                self.wfile.write(line)

    def trickle(self, status, reply, interval):
        # Never silent for long, never done: what a client's stall bound
        # does not end.
        answer = ("HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                  "Content-Length: %d\r\n\r\n" % (status, self.responses.get(status, ("",))[0], len(reply)))
        deadline = time.monotonic() + 600
        for byte in answer.encode() + reply:
            if time.monotonic() > deadline:
                break
            self.wfile.write(bytes([byte]))
            self.wfile.flush()
            time.sleep(interval)

    do_POST = do_PUT


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global store
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--store", required=True)
    parser.add_argument("--pidfile")
    args = parser.parse_args()
    store = args.store
    os.makedirs(store, exist_ok=True)
    server = Server(("127.0.0.1", args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *a: threading.Thread(target=server.shutdown).start())
    if args.pidfile:
        with open(args.pidfile + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.replace(args.pidfile + ".tmp", args.pidfile)
    server.serve_forever()


if __name__ == "__main__":
    main()
