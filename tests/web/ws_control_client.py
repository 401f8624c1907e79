#!/usr/bin/python3
"""A client that pings the server while it streams events, then closes.

    ws_control_client.py <url> <events>

Prints "ready" once it has the hello. Then it sends a ping for every event it reads, and once it has
<events> of them it waits for every pong, makes the close handshake and prints
"events N in-order True|False pongs P close CODE". A frame whose bytes were broken up by another
(a pong written into the middle of an event) fails the connection, and the script with it.
"""
import asyncio
import json
import sys

import websockets


async def main(url, count):
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        await ws.recv()  # the hello
        print("ready", flush=True)
        pongs = []
        last, in_order = -1, True
        while len(pongs) < count:
            message = json.loads(await ws.recv())
            if message.get("type") != "event":
                continue
            i = message["payload"]["i"]
            in_order = in_order and i == last + 1
            last = i
            pongs.append(await ws.ping(str(i).encode()))
        await asyncio.wait_for(asyncio.gather(*pongs), 60)
        await ws.close()
        print(f"events {len(pongs)} in-order {in_order} pongs {sum(p.done() for p in pongs)} "
              f"close {ws.close_code}", flush=True)


asyncio.run(main(sys.argv[1], int(sys.argv[2])))
