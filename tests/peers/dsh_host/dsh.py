#!/usr/bin/env python3
"""A small stand-in for the `dsh` program's web host, for the DSH host and session tests.

    dsh.py web --host H --port P --no-open     serve the host
    dsh.py --version                           print a version line

The host prints its sign-in link with the launch token, trades the token for a session cookie
(GET /?token=T answers 303 with Set-Cookie), answers the JSON RPC envelope at POST /api/<method>
(401 without the cookie) and serves the session stream websocket at /api/remote.mux.

Behaviour switches (environment):
    DSH_STANDIN_MODE       "normal" (default); "silent": prints nothing and never accepts anyone
                           (every call 401); "exit": prints a line and exits with code 3;
                           "mute": runs, prints nothing and never opens its port; "chatter": prints
                           about 10 KB of multi-byte text in 35 lines and exits with code 3
    DSH_STANDIN_REFUSE     number of token exchanges to refuse (403) before accepting
    DSH_STANDIN_OPEN       "1": no cookie needed (a host someone else runs for everybody)
    DSH_STANDIN_RECORD     file to which every RPC call and every frame we receive on the stream
                           is appended as one JSON line, keys in the order they arrived; the first
                           line is {"pid": the host's process id}
    DSH_STANDIN_FORGET     file: while it holds this host's process id, the host has forgotten every
                           session and answers 401 (a host that lost its sign-ins)
    DSH_STANDIN_TURN       "basic" (default), "ask" (a question; the turn ends once it is answered),
                           "approval" (an approval request), "close" (closes the stream before the
                           end of the turn), "stream" (DSH_STANDIN_CHUNKS text deltas, each text the
                           CLOCK_MONOTONIC nanoseconds at which its frame was written, then the end),
                           "questions" (three questions; the turn ends once they are answered),
                           "plan" (a plan review; the turn ends once it is decided)
    DSH_STANDIN_PLAN       "" (default): "commands/list" names "plan" and "/plan" is confirmed on
                           the follow stream; "absent": no "plan" command; "active": the follow
                           snapshot already shows plan mode on (no confirmation follows)
    DSH_STANDIN_FAIL       methods (comma-separated) that answer an error envelope; "session/prompt"
                           with an image answers the host's refusal of images
    DSH_STANDIN_CONFLICTS  number of "settings/mutate" calls answered "settings/conflict" (default 0)
    DSH_STANDIN_HANDSHAKE  "none": the stream answers no "open" frame (no snapshot, no client id)
    DSH_STANDIN_CHUNKS     the number of text deltas of a "stream" turn (default 1000)
"""
import base64
import hashlib
import json
import os
import secrets
import signal
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODE = os.environ.get("DSH_STANDIN_MODE", "normal")
REFUSE = int(os.environ.get("DSH_STANDIN_REFUSE", "0") or "0")
OPEN = os.environ.get("DSH_STANDIN_OPEN") == "1"
RECORD = os.environ.get("DSH_STANDIN_RECORD")
TURN = os.environ.get("DSH_STANDIN_TURN", "basic")
FORGET = os.environ.get("DSH_STANDIN_FORGET")
CHUNKS = int(os.environ.get("DSH_STANDIN_CHUNKS", "1000") or "1000")
PLAN = os.environ.get("DSH_STANDIN_PLAN", "")
FAIL = set(filter(None, os.environ.get("DSH_STANDIN_FAIL", "").split(",")))
CONFLICTS = int(os.environ.get("DSH_STANDIN_CONFLICTS", "0") or "0")
HANDSHAKE = os.environ.get("DSH_STANDIN_HANDSHAKE", "")

TOKEN = secrets.token_urlsafe(18).replace("=", "")
COOKIE_NAME = "dsh_session"
state = {"cookie": None, "refused": 0, "conflicts": 0, "lock": threading.Lock(), "streams": [],
         "answered": threading.Event()}


def record(entry):
    if not RECORD:
        return
    with state["lock"]:
        with open(RECORD, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def forgotten():
    if not FORGET:
        return False
    try:
        with open(FORGET, encoding="utf-8") as f:
            return f.read().strip() == str(os.getpid())
    except OSError:
        return False


def authorised(headers):
    if OPEN:
        return True
    if forgotten():
        return False
    if MODE == "silent" or state["cookie"] is None:
        return False
    for part in (headers.get("Cookie") or "").split(";"):
        if part.strip() == f"{COOKIE_NAME}={state['cookie']}":
            return True
    return False


DESCRIBE = {
    "writable": True,
    "namespaces": [
        {"ns": "agent-default-model", "value": {"provider": "  standin  ", "model": "m1"}},
        {"ns": "llm-pi-ai", "revision": 4, "value": {"providers": {"standin": {}}}, "user": {"providers": {}}},
    ],
}
PROVIDERS = [{"provider": "standin", "settingsNs": "llm-pi-ai"}]


def chatter_lines():
    """35 lines of 100 three-byte characters each, every character a different one."""
    return ["".join(chr(0x4E00 + i * 100 + k) for k in range(100)) for i in range(35)]


def ok(value):
    return {"type": "server-response", "ok": True, "value": value}


def refused(code, message, details=None):
    error = {"code": code, "message": message}
    if details is not None:
        error["details"] = details
    return {"type": "server-response", "ok": False, "error": error}


# ---- websocket frames ----

def ws_send(sock, text):
    data = text.encode("utf-8")
    head = bytes([0x81])
    n = len(data)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    sock.sendall(head + data)


def ws_close(sock):
    try:
        sock.sendall(bytes([0x88, 0]))
    except OSError:
        pass


def read_exact(f, n):
    out = b""
    while len(out) < n:
        chunk = f.read(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def ws_read(f):
    b0, b1 = read_exact(f, 2)
    opcode = b0 & 0x0F
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(f, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(f, 8))[0]
    mask = read_exact(f, 4) if b1 & 0x80 else b"\0\0\0\0"
    data = bytes(c ^ mask[i % 4] for i, c in enumerate(read_exact(f, n)))
    return opcode, data


class Stream:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()
        self.closed = False

    def item(self, stream_id, value):
        with self.lock:
            if not self.closed:
                ws_send(self.sock, json.dumps({"type": "item", "streamId": stream_id, "value": value}))

    def close(self):
        with self.lock:
            if not self.closed:
                self.closed = True
                ws_close(self.sock)


def follow_event(kind, data):
    return {"type": "event", "event": {"type": kind, "data": data}}


def stream_turn(s):
    s.item("follow", {"type": "assistant-stream", "frame": {"type": "start"}})
    for _ in range(CHUNKS):
        s.item("follow", {"type": "assistant-stream", "frame": {"type": "chunk", "chunk": {
            "type": "text-delta", "text": str(time.monotonic_ns())}}})
    s.item("follow", follow_event("turn/end", {"reason": {"kind": "completed"}}))


def run_turn(stream, session_id):
    s = stream
    if TURN == "stream":
        return stream_turn(s)
    s.item("follow", {"type": "assistant-stream", "frame": {"type": "start"}})
    s.item("follow", {"type": "assistant-stream", "frame": {"type": "chunk", "chunk": {"type": "reasoning-delta", "text": "thinking"}}})
    s.item("follow", {"type": "assistant-stream", "frame": {"type": "chunk", "chunk": {"type": "text-delta", "text": "Hello"}}})
    s.item("follow", follow_event("assistant/message", {"message": {"content": [{"type": "text", "text": "Hello"}]}}))
    if TURN == "close":
        s.close()
        return
    s.item("follow", follow_event("tool/call", {"name": "read", "callId": "t1", "arguments": "{\"path\":\"a.txt\"}"}))
    s.item("follow", follow_event("tool/result", {"message": {"source": {"callId": "t1"}, "content": [{"text": "content"}]}}))
    if TURN == "ask":
        s.item("events", {"type": "waterfall", "eventId": "e1", "event": "user-questions/request",
                          "request": {"questions": [{"id": "q1", "question": "Pick one", "options": [{"label": "A"}, {"label": "B"}]}]}})
        state["answered"].wait(20)
    if TURN == "approval":
        s.item("events", {"type": "waterfall", "eventId": "e2", "event": "approval/request", "request": {}})
        state["answered"].wait(20)
    if TURN == "questions":
        s.item("events", {"type": "waterfall", "eventId": "e3", "event": "user-questions/request", "request": {
            "questions": [
                {"id": "q1", "question": "Which file?", "header": "File",
                 "options": [{"label": "a.txt"}, {"label": "b.txt"}]},
                {"id": "q2", "question": "Why?", "detail": "in a few words"},
                {"id": "q3", "question": "Which checks?", "multiSelect": True,
                 "options": [{"label": "lint"}, {"label": "tests"}, {"label": "docs"}]}]}})
        state["answered"].wait(20)
    if TURN == "plan":
        s.item("events", {"type": "waterfall", "eventId": "e4", "event": "user-questions/request", "request": {
            "questions": [{"id": "pq", "question": "Approve the plan?", "detail": "# Tidy up\n\n1. read\n2. write",
                           "intent": {"kind": "plan-review", "approve": "Go ahead"},
                           "options": [{"label": "Go ahead"}, {"label": "Change it"}]}]}})
        state["answered"].wait(20)
    s.item("follow", {"type": "assistant-stream", "frame": {"type": "chunk", "chunk": {"type": "usage", "usage": {"input_tokens": 3, "output_tokens": 5}}}})
    s.item("follow", follow_event("turn/end", {"reason": {"kind": "completed"}}))
    s.close()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Each answer leaves in one write (head and body buffered together, flushed once the handler
    # is done), and no write waits for the peer's acknowledgement of the one before.
    wbufsize = -1
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = json.dumps(body).encode("utf-8") if body is not None else b""
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith("/?token="):
            token = self.path[len("/?token="):]
            with state["lock"]:
                if token != TOKEN or MODE == "silent":
                    return self.reply(403, {"error": "bad token"})
                if state["refused"] < REFUSE:
                    state["refused"] += 1
                    return self.reply(403, {"error": "not yet"})
                if state["cookie"] is None:
                    state["cookie"] = secrets.token_hex(16)
                cookie = state["cookie"]
            return self.reply(303, None, [("Location", "/"), ("Set-Cookie", f"{COOKIE_NAME}={cookie}; Path=/; HttpOnly")])
        if self.path == "/api/remote.mux":
            if not authorised(self.headers):
                return self.reply(401, {"error": "unauthorized"})
            return self.websocket()
        self.reply(404, {"error": "not found"})

    def websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        stream = Stream(self.connection)
        with state["lock"]:
            state["streams"].append(stream)
        try:
            while True:
                opcode, data = ws_read(self.rfile)
                if opcode == 8:
                    break
                if opcode != 1:
                    continue
                msg = json.loads(data.decode("utf-8"))
                record({"ws": msg})
                if HANDSHAKE == "none":
                    continue
                if msg.get("type") == "open" and msg.get("streamId") == "follow":
                    active = PLAN == "active"
                    stream.item("follow", {"type": "snapshot", "projections": {"values": {"plan": {"active": active}}}})
                elif msg.get("type") == "open" and msg.get("streamId") == "events":
                    stream.item("events", {"type": "ready", "clientId": "client-1"})
        except (EOFError, OSError, ValueError):
            pass
        stream.close()
        self.close_connection = True

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        method = self.path[len("/api/"):] if self.path.startswith("/api/") else self.path
        if not authorised(self.headers):
            record({"method": method, "status": 401})
            return self.reply(401, {"type": "server-response", "ok": False, "error": {"code": "auth", "message": "no"}})
        try:
            env = json.loads(raw)
        except ValueError:
            return self.reply(400, {"error": "bad json"})
        args = (env.get("payload") or {}).get("args")
        record({"method": method, "args": args, "envelope": {k: env.get(k) for k in ("type", "rpcId", "method")}})
        req = (args or {}).get("request") or {}
        if method in FAIL:
            if method == "session/prompt" and any(c.get("type") == "image" for c in req.get("content") or []):
                return self.reply(200, refused("session/attachment-invalid", "no images for this model",
                                               {"reason": "MODEL_DOES_NOT_SUPPORT_IMAGES"}))
            return self.reply(200, refused("standin/refused", f"{method} refused"))
        if method == "settings/mutate":
            with state["lock"]:
                conflict = state["conflicts"] < CONFLICTS
                state["conflicts"] += conflict
            if conflict:
                return self.reply(200, refused("settings/conflict", "revision moved"))
            return self.reply(200, ok({}))
        if method == "settings/describe":
            return self.reply(200, ok(DESCRIBE))
        if method == "workspace/create":
            return self.reply(200, ok({"workspace": {"workspaceId": "w-1"}}))
        if method == "session/create":
            return self.reply(200, ok({"sessionId": req.get("sessionId") or "s-1"}))
        if method == "commands/list":
            return self.reply(200, ok([{"name": "compact"}] if PLAN == "absent" else [{"name": "compact"}, {"name": "plan"}]))
        if method == "commands/execute":
            if (args or {}).get("line") == "/plan" and PLAN == "":
                with state["lock"]:
                    streams = [s for s in state["streams"] if not s.closed]
                if streams:
                    streams[-1].item("follow", follow_event("plan/mode", {"active": True}))
            return self.reply(200, ok({"commandId": "c-1"}))
        if method == "session/modelCatalog":
            return self.reply(200, ok({"default": {"provider": "standin", "model": "m1"}}))
        if method == "llm/listConfigurableProviders":
            return self.reply(200, ok(PROVIDERS))
        if method in ("session/selectModel", "session/cancel"):
            return self.reply(200, ok({}))
        if method == "$events/result":
            state["answered"].set()
            return self.reply(200, ok({}))
        if method == "session/prompt":
            with state["lock"]:
                streams = [s for s in state["streams"] if not s.closed]
            if streams:
                threading.Thread(target=run_turn, args=(streams[-1], req.get("sessionId")), daemon=True).start()
            return self.reply(200, ok({"accepted": True}))
        return self.reply(200, {"type": "server-response", "ok": False,
                                "error": {"code": "unknown-method", "message": f"no method {method}"}})


def main(argv):
    if argv[:1] == ["--version"]:
        print("dsh 0.1.5-standin")
        return 0
    if argv[:1] != ["web"]:
        print("usage: dsh web --host H --port P --no-open", file=sys.stderr)
        return 2
    host = argv[argv.index("--host") + 1]
    port = int(argv[argv.index("--port") + 1])
    if RECORD:
        record({"pid": os.getpid()})
    if MODE == "exit":
        print("dsh web: cannot start", flush=True)
        return 3
    if MODE == "chatter":
        for line in chatter_lines():
            print(line, flush=True)
        return 3
    if MODE == "mute":
        # Never answers nor prints; it ends when the host under test kills it.
        while True:
            signal.pause()
    server = ThreadingHTTPServer((host, port), Handler)
    server.daemon_threads = True
    server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if MODE != "silent":
        print(f"dsh web ready at http://{host}:{port}/?token={TOKEN} (open to sign in)", flush=True)
        print("serving the session host", file=sys.stderr, flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
