#!/usr/bin/env python3
# A small stdio MCP server for the proxy tests. Every start appends a line to the file named by
# MARK_FILE, so a test can tell whether the real server was started. Tools: "echo" (answers its
# "text"), "die" (exits without answering), "change" (sends tools/list_changed and from then on
# lists one tool more).
import json
import os
import sys

with open(os.environ["MARK_FILE"], "a") as f:
    f.write("start\n")

changed = False


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def tools():
    names = ["echo", "die", "change"] + (["extra"] if changed else [])
    return {"tools": [{"name": n, "inputSchema": {"type": "object"}} for n in names]}


for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    msg = json.loads(line)
    method = msg.get("method")
    mid = msg.get("id")
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {
            "protocolVersion": msg["params"].get("protocolVersion", "2025-06-18"),
            "capabilities": {"tools": {"listChanged": True}, "resources": {}},
            "serverInfo": {"name": "marked", "version": "1"}}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": mid, "result": tools()})
    elif method == "resources/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"resources": []}})
    elif method == "resources/templates/list":
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "no"}})
    elif method == "tools/call":
        name = msg["params"]["name"]
        if name == "die":
            sys.exit(3)
        if name == "change":
            changed = True
            send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        text = msg["params"].get("arguments", {}).get("text", name)
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": text}]}})
    elif mid is not None and method is not None:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
