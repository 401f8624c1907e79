#!/usr/bin/env python3
"""A scripted streamable-HTTP MCP endpoint for the bridge's HTTP paths. Prints its port, then serves.

Paths: /sse answers in server-sent-event form and sets a session id; /wrong-id answers another id;
/status500 answers HTTP 500. Every request is appended as one JSON line to argv[1].
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

log_path = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def record(self, body):
        with open(log_path, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": body}) + "\n")

    def do_DELETE(self):
        self.record(None)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(n) or b"null")
        self.record(body)
        if "id" not in body:
            self.send_response(202)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/status500":
            self.send_response(500)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        rid = body["id"] + (7 if self.path == "/wrong-id" else 0)
        if body["method"] == "tools/list":
            result = {"tools": [{"name": "one"}, {"name": 5}, {"name": "two"}]}
        else:
            result = {"method": body["method"]}
        frame = json.dumps({"jsonrpc": "2.0", "id": rid, "result": result})
        out = ("event: message\nid: 1\ndata: " + frame + "\n\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        # A later response must not replace the session id that the first one assigned.
        self.send_header("mcp-session-id", "sess-" + str(body["id"]))
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


server = HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
