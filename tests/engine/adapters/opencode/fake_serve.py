#!/usr/bin/python3
"""A stand-in for "opencode serve" in the server tests: "serve --hostname H --port P".

The mode comes from QUILM_T_OC_MODE: "healthy" answers GET /global/health with {"healthy": true},
"text" with {"healthy": "true"}, "html" with a page, "never" with {"healthy": false}; "exit3"
exits with code 3 at once. Its pid is appended to the file QUILM_T_OC_PIDS when set. Every POST
is appended as one JSON line to QUILM_T_OC_LOG when set; POST /status500 answers 500 with a body
of 1,000 characters after leading blanks, other POSTs 204. When OPENCODE_SERVER_PASSWORD is set,
every request without "Authorization: Basic" of "opencode:<password>" is answered 401.
"""
import base64
import json
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

mode = os.environ.get("QUILM_T_OC_MODE", "healthy")
if os.environ.get("QUILM_T_OC_PIDS"):
    with open(os.environ["QUILM_T_OC_PIDS"], "a") as f:
        f.write(f"{os.getpid()}\n")
if mode == "exit3":
    sys.exit(3)
args = sys.argv[1:]
if args[:1] != ["serve"] or "--port" not in args or args[args.index("--hostname") + 1] != "127.0.0.1":
    sys.exit(64)
port = int(args[args.index("--port") + 1])
log_path = os.environ.get("QUILM_T_OC_LOG")
password = os.environ.get("OPENCODE_SERVER_PASSWORD")
expected_auth = "Basic " + base64.b64encode(f"opencode:{password}".encode()).decode() if password else None


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def answer(self, status, body, ctype="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def refused(self):
        if expected_auth is None or self.headers.get("Authorization") == expected_auth:
            return False
        self.answer(401, '{"error":"unauthorized"}')
        return True

    def do_GET(self):
        if self.refused():
            return
        if self.path != "/global/health":
            return self.answer(404, "{}")
        if mode == "healthy":
            return self.answer(200, '{"healthy":true,"version":"test"}')
        if mode == "text":
            return self.answer(200, '{"healthy":"true"}')
        if mode == "html":
            return self.answer(200, "<html>healthy</html>", "text/html")
        return self.answer(503, '{"healthy":false}')

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(n).decode()
        if self.refused():
            return
        if log_path:
            with open(log_path, "a") as f:
                f.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                                    "body": raw}) + "\n")
        if self.path.startswith("/status500"):
            return self.answer(500, "   \n " + "x" * 1000)
        self.send_response(204)
        self.end_headers()


ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
