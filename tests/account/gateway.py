#!/usr/bin/env python3
"""A scripted HTTP service for the account tests. Prints its port, then serves.

argv[1]: a JSON file read at every request: {"METHOD /path": answer or [answers...]}; a list is
answered in turn and its last answer repeats. An answer is {"status": 200, "body": text or JSON,
"headers": [[name, value], ...], "raw": base64 body, "sleep": seconds}. A path with a query matches
"METHOD /path?query" first, then "METHOD /path". Unknown paths answer 404 with an HTML page.
argv[2]: every request is appended as one JSON line (method, path, headers, body).
With argv[1] == "--proxy", it only records every connection to argv[2] and closes it.
"""
import base64
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

if sys.argv[1] == "--proxy":
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        with open(sys.argv[2], "a") as f:
            f.write("connection\n")
        conn.close()

table_path, log_path = sys.argv[1], sys.argv[2]
counts = {}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(n).decode("utf-8", "replace") if n else ""
        with lock:
            with open(log_path, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": [[k.lower(), v] for k, v in self.headers.items()],
                                    "body": body}) + "\n")
            with open(table_path) as f:
                table = json.load(f)
            key = self.command + " " + self.path
            if key not in table:
                key = self.command + " " + self.path.split("?", 1)[0]
            entry = table.get(key)
            if isinstance(entry, list):
                i = counts.get(key, 0)
                counts[key] = i + 1
                entry = entry[min(i, len(entry) - 1)]
        if entry is None:
            entry = {"status": 404, "body": "<html><body>not found</body></html>"}
        if entry.get("sleep"):
            time.sleep(entry["sleep"])
        if "raw" in entry:
            out = base64.b64decode(entry["raw"])
        else:
            b = entry.get("body", "")
            out = (b if isinstance(b, str) else json.dumps(b, ensure_ascii=False)).encode()
        self.send_response(entry.get("status", 200))
        for k, v in entry.get("headers", []):
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
