#!/usr/bin/env python3
"""An independent ICE agent (aioice) for the agent's interoperation tests.

Line protocol on stdin/stdout, one message a line:
  out: "ufrag U", "pwd P", "cand <a=candidate value>" ..., "gathered"
  in:  "ufrag U", "pwd P", "cand <value>" ..., "end"
  out: "connected" once ICE completed (or "failed <reason>")
  then every datagram received is sent back prefixed with "echo:", and
  "hello" is sent once; "quit" on stdin (or end of input) closes.
"""
import asyncio
import sys

import aioice


async def read_line(reader):
    line = await reader.readline()
    return line.decode().strip() if line else None


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


async def main():
    controlling = sys.argv[1] == "controlling"
    conn = aioice.Connection(ice_controlling=controlling, components=1, use_ipv6=False)
    await conn.gather_candidates()
    say("ufrag " + conn.local_username)
    say("pwd " + conn.local_password)
    for c in conn.local_candidates:
        say("cand " + c.to_sdp())
    say("gathered")

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await read_line(reader)
        if line is None or line == "end":
            break
        if line.startswith("ufrag "):
            conn.remote_username = line[6:]
        elif line.startswith("pwd "):
            conn.remote_password = line[4:]
        elif line.startswith("cand "):
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(line[5:]))
    await conn.add_remote_candidate(None)
    try:
        await asyncio.wait_for(conn.connect(), 20)
    except Exception as e:  # noqa: BLE001 - reported to the test as text
        say("failed " + type(e).__name__)
        return
    say("connected")
    await conn.send(b"hello")

    async def echo():
        while True:
            data = await conn.recv()
            await conn.send(b"echo:" + data)

    echo_task = asyncio.ensure_future(echo())
    while True:
        line = await read_line(reader)
        if line is None or line == "quit":
            break
    echo_task.cancel()
    await conn.close()


if __name__ == "__main__":
    asyncio.run(asyncio.wait_for(main(), 60))
