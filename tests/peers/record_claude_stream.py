#!/usr/bin/env python3
"""Records the stream-json output of the real claude program against the scripted model server.

    record_claude_stream.py --script turns.json --out stream.jsonl [--prompt TEXT] [--cwd DIR]
                            [--log requests.jsonl] [--] [claude arguments after the fixed ones]

The program runs in a fresh HOME with a fake gateway key, pointed at the server on 127.0.0.1. Tool
permission requests are denied with the same frame the application sends; an AskUserQuestion is
answered with the first option of each question. Standard input closes after the first result, so
the program ends. The recorded lines are what tests/data/streams/claude-*.jsonl hold (the text of
each golden file is written by hand from such a recording: ids and timings are left as recorded).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CLAUDE = os.path.join(HERE, "node_modules", ".bin", "claude")
SERVER = os.path.join(HERE, "scripted_model_server", "server.mjs")
FIXED = ["-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
         "--include-partial-messages", "--permission-prompt-tool", "stdio"]
DENY = ("This client cannot show tool-permission prompts; the {} call was denied. Work around it, or tell "
        "the user what you would have run so they can approve it another way.")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--prompt", default="hello")
    ap.add_argument("--cwd", default=None)
    ap.add_argument("--log", default=None)
    ap.add_argument("rest", nargs="*")
    a = ap.parse_args()

    home = tempfile.mkdtemp(prefix="claude-rec-")
    cwd = a.cwd or home
    server_args = ["node", SERVER, "--script", a.script] + (["--log", a.log] if a.log else [])
    server = subprocess.Popen(server_args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = json.loads(server.stdout.readline())["listening"]["port"]
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{port}/v1",
               "ANTHROPIC_AUTH_TOKEN": "orv-fake-key", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
               "DISABLE_AUTOUPDATER": "1"}
        child = subprocess.Popen([CLAUDE] + FIXED + a.rest, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        msg = {"type": "user", "message": {"role": "user", "content": [{"type": "text", "text": a.prompt}]}}
        child.stdin.write(json.dumps(msg) + "\n")
        child.stdin.flush()
        with open(a.out, "w") as out:
            for line in child.stdout:
                out.write(line)
                try:
                    v = json.loads(line)
                except ValueError:
                    continue
                if v.get("type") == "control_request":
                    req = v.get("request", {})
                    rid = v.get("request_id")
                    if req.get("subtype") == "can_use_tool" and req.get("tool_name") == "AskUserQuestion":
                        qs = req.get("input", {}).get("questions", [])
                        answers = {q["question"]: q["options"][0]["label"] for q in qs if q.get("options")}
                        inner = {"behavior": "allow", "updatedInput": {"questions": qs, "answers": answers}}
                    elif req.get("subtype") == "can_use_tool":
                        inner = {"behavior": "deny", "message": DENY.format(req.get("tool_name", ""))}
                    else:
                        inner = None
                    if inner is not None:
                        frame = {"type": "control_response",
                                 "response": {"subtype": "success", "request_id": rid, "response": inner}}
                        child.stdin.write(json.dumps(frame) + "\n")
                        child.stdin.flush()
                if v.get("type") == "result":
                    child.stdin.close()
        child.wait(timeout=60)
    finally:
        server.stdin.close()
        server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
