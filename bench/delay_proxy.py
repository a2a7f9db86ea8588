#!/usr/bin/env python3
"""A TCP forwarder that adds latency, for bench/latency where tc netem is not available.

    delay_proxy.py LISTEN_ADDR LISTEN_PORT TARGET_ADDR TARGET_PORT DELAY_MS

Every piece of data (and the end of each stream) is passed on DELAY_MS after it arrived, in order, in
both directions, so a request and its answer cost one round trip of 2 * DELAY_MS. A new connection
first waits one round trip, as a TCP handshake over such a link would. Bandwidth is not limited.
"""
import asyncio
import sys


async def pump(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + delay, data or None))
            if not data:
                break
        await sender
    except (ConnectionError, asyncio.CancelledError):
        sender.cancel()


async def main():
    listen_addr, listen_port, target_addr, target_port, delay_ms = sys.argv[1:6]
    delay = int(delay_ms) / 1000.0

    async def handle(client_reader, client_writer):
        await asyncio.sleep(2 * delay)  # the handshake's round trip
        try:
            server_reader, server_writer = await asyncio.open_connection(target_addr, int(target_port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, delay), pump(server_reader, client_writer, delay))
        server_writer.close()
        client_writer.close()

    server = await asyncio.start_server(handle, listen_addr, int(listen_port))
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
