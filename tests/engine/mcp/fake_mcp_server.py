#!/usr/bin/env python3
"""A scripted MCP server on standard streams for the bridge's failure paths.

argv[1] is the behaviour:
  chatty    notifications, junk and answers to other ids before every real answer; no tools
  error     "initialize" answers a JSON-RPC error without a message, "tools/list" never comes
  silent    reads requests and never answers
  exit      exits as soon as the first request arrives
  spawner   chatty, after starting a long "sleep" whose pid it writes to argv[2]
"""
import json
import subprocess
import sys

mode = sys.argv[1]
if mode == "spawner":
    sleeper = subprocess.Popen(["sleep", "300"])
    with open(sys.argv[2], "w") as f:
        f.write(str(sleeper.pid))
    mode = "chatty"
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    msg = json.loads(line)
    if "id" not in msg:
        continue  # a notification
    if mode == "exit":
        sys.exit(0)
    if mode == "silent":
        continue
    if mode == "error":
        print(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -1}}), flush=True)
        continue
    # chatty
    print("", flush=True)
    print("not json at all", flush=True)
    print(json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {}}), flush=True)
    print(json.dumps({"jsonrpc": "2.0", "id": "x", "method": "roots/list"}), flush=True)
    print(json.dumps({"jsonrpc": "2.0", "id": msg["id"] + 100, "result": {}}), flush=True)
    if msg["method"] == "initialize":
        result = {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {},
                  "serverInfo": {"name": "chatty", "version": "1"}, "seen": msg}
    elif msg["method"] == "tools/list":
        result = {"tools": [{"description": "no name"}]}
    else:
        result = {"content": [], "echo": msg}
    print("   " + json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}) + "  ", flush=True)
