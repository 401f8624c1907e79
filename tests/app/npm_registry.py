#!/usr/bin/env python3
"""A one-package npm registry on 127.0.0.1. Prints its port, then serves.

argv: <package name> <version> [--tamper]. The package holds one bin of the package's name that
prints "<name> <version>" for --version. With --tamper the tarball served differs from the one
whose sha512 integrity the packument names, so npm must refuse it.
"""
import base64
import hashlib
import io
import json
import sys
import tarfile
from http.server import BaseHTTPRequestHandler, HTTPServer

name, version = sys.argv[1], sys.argv[2]
tamper = "--tamper" in sys.argv


def tarball(text):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for path, data, mode in [
            ("package/package.json",
             json.dumps({"name": name, "version": version, "bin": {name: "cli.js"}}).encode(), 0o644),
            ("package/cli.js", text.encode(), 0o755),
        ]:
            info = tarfile.TarInfo(path)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


script = "#!/usr/bin/env node\nconsole.log(%s);\n" % json.dumps(name + " " + version)
good = tarball(script)
served = tarball(script.replace(version, "6.6.6")) if tamper else good
integrity = "sha512-" + base64.b64encode(hashlib.sha512(good).digest()).decode()
shasum = hashlib.sha1(good).hexdigest()
port = None


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        tgz = "/%s/-/%s-%s.tgz" % (name, name, version)
        if path == tgz:
            return self.send(200, served, "application/octet-stream")
        if path in ("/" + name, "/" + name.replace("/", "%2f")):
            base = "http://127.0.0.1:%d" % port
            doc = {"name": name, "dist-tags": {"latest": version},
                   "versions": {version: {"name": name, "version": version, "bin": {name: "cli.js"},
                                          "dist": {"tarball": base + tgz, "integrity": integrity,
                                                   "shasum": shasum}}}}
            return self.send(200, json.dumps(doc).encode(), "application/json")
        self.send(404, b'{"error":"not found"}', "application/json")


server = HTTPServer(("127.0.0.1", 0), Handler)
port = server.server_address[1]
print(port, flush=True)
server.serve_forever()
