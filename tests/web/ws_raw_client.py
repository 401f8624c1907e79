#!/usr/bin/python3
"""A WebSocket client that writes frame texts exactly as given (a repeated key stays repeated).

    ws_raw_client.py <url>

Reads one frame text per line on standard input, sends it, and prints the next response frame
(events in between are skipped) on one line. Ends at the end of its input.
"""
import asyncio
import json
import sys

import websockets


async def main(url):
    async with websockets.connect(url, max_size=None) as ws:
        await ws.recv()  # the hello
        for line in sys.stdin:
            await ws.send(line.rstrip("\n"))
            while True:
                frame = await ws.recv()
                if json.loads(frame).get("type") == "response":
                    print(frame, flush=True)
                    break


asyncio.run(main(sys.argv[1]))
