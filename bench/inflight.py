#!/usr/bin/env python3
"""Sends N solves at once to the gate and reports how long until all answered.

Usage: inflight.py PORT N. Prints: completed seconds_until_all_done
"""
import asyncio
import sys
import time

REQUEST = (b"POST /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
           b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 46\r\n\r\n"
           b"g-captcha-response=t&referer=https%3A%2F%2Fa.b")


async def one(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(REQUEST)
    await writer.drain()
    data = await reader.read()
    writer.close()
    return b'"status":"ok"' in data


async def main(port, n):
    start = time.monotonic()
    results = await asyncio.gather(*(one(port) for _ in range(n)), return_exceptions=True)
    took = time.monotonic() - start
    print(sum(1 for r in results if r is True), f"{took:.2f}")


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
