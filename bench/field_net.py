#!/usr/bin/python3
"""The network of bench/field: delaying relays in front of the emulator and of
fake token services, all on 127.0.0.1.

    bench/field_net.py --emulator PORT --cert PEM --key PEM --token-file FILE
                       [--delay MS] [--metadata-delay MS]

Starts, each on a port of its own as Google's hosts are distinct:
  - a relay to the emulator's API (the emulator serves TLS itself);
  - relays to one TLS server of fake token services: the OAuth token
    endpoint (refresh_token grant, `/token`), the Security Token Service
    (`/v1/token`) and the IAM credentials API (`...:generateAccessToken`);
  - a relay to a plain-HTTP fake metadata server, not delayed by default
    (the metadata server is on the VM's own link);
  - a control port: GET /counts gives the relays' counters as JSON and
    resets them.
It prints one JSON line with the ports once everything listens, and serves
until SIGTERM or SIGINT. The OAuth endpoint, the IAM credentials API and the
metadata server hand out the token in --token-file, the STS a token of its
own, which the IAM credentials API accepts (the bench's emulator takes any
bearer token). A fake never logs a request, since requests carry secrets.

A relay delays every chunk by the one-way delay in each direction, and holds
a new connection's first bytes for one round trip more: the client's TCP
connect completes at once on loopback, where in the field it costs a round
trip. It forwards bytes untouched and counts, per upstream:
  - connections: accepted client connections;
  - round trips: one per connection (the TCP connect) plus one per client
    turn that the client then waits on: a turn is the bytes a client sends
    before the relay next delivers server bytes to it. Over TLS a turn counts
    when it holds a handshake record (type 22) or an application-data record
    longer than 64 bytes; a turn holding only a short record (close_notify,
    24 bytes in TLS 1.3) is the client leaving and waits for nothing;
  - requests: the turns that hold an application-data record longer than
    64 bytes (an HTTP request always is; TLS 1.3's Finished, 53 bytes, rides
    in the same turn as the first request). Over plain HTTP every turn is a
    request.
"""

import argparse
import asyncio
import http.server
import json
import signal
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

TLS_HANDSHAKE = 22
TLS_APPLICATION_DATA = 23
# Longer than any TLS 1.3 Finished or alert record, shorter than any request.
MIN_REQUEST_RECORD = 64

CLIENT_ID = "bench-client-id"
CLIENT_SECRET = "bench-client-secret"
REFRESH_TOKEN = "bench-refresh-token"
SUBJECT_TOKEN = "bench-subject-token"
FEDERATED_TOKEN = "bench-federated-token"


class Counters:
    def __init__(self):
        self.connections = 0
        self.round_trips = 0
        self.requests = 0

    def take(self):
        counts = {"connections": self.connections, "round_trips": self.round_trips,
                  "requests": self.requests}
        self.__init__()
        return counts


class Turns:
    """Classifies one connection's client-to-server bytes into turns."""

    def __init__(self, counters):
        self.counters = counters
        self.tls = None  # unknown until the first byte
        self.pending = b""  # a record header split across chunks
        self.skip = 0  # bytes of the current record's body still to come
        self.server_spoke = True  # the first bytes open a turn
        self.round_trip = False
        self.request = False

    def client_bytes(self, data):
        if not data:
            return
        if self.tls is None:
            self.tls = data[0] == TLS_HANDSHAKE
        if self.server_spoke:
            self.server_spoke = False
            self.round_trip = self.request = False
            if not self.tls:
                self.count(request=True)
        if self.tls:
            self.scan(data)

    def server_bytes(self):
        self.server_spoke = True

    def scan(self, data):
        data = self.pending + data
        self.pending = b""
        i = 0
        while i < len(data):
            if self.skip:
                step = min(self.skip, len(data) - i)
                self.skip -= step
                i += step
                continue
            if len(data) - i < 5:
                self.pending = data[i:]
                return
            kind = data[i]
            length = int.from_bytes(data[i + 3:i + 5], "big")
            if kind == TLS_HANDSHAKE:
                self.count(request=False)
            elif kind == TLS_APPLICATION_DATA and length > MIN_REQUEST_RECORD:
                self.count(request=True)
            self.skip = length
            i += 5

    def count(self, request):
        if not self.round_trip:
            self.round_trip = True
            self.counters.round_trips += 1
        if request and not self.request:
            self.request = True
            self.counters.requests += 1


async def relay_connection(client_reader, client_writer, upstream, delay, counters):
    loop = asyncio.get_running_loop()
    accepted = loop.time()
    counters.connections += 1
    counters.round_trips += 1  # the TCP connect
    turns = Turns(counters)
    try:
        server_reader, server_writer = await asyncio.open_connection(*upstream)
    except OSError:
        client_writer.close()
        return

    async def pipe(reader, writer, hold_until, on_read, on_write):
        queue = asyncio.Queue()

        async def deliver():
            while True:
                due, data = await queue.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                on_write()
                await writer.drain()

        delivering = asyncio.create_task(deliver())
        try:
            while True:
                data = await reader.read(65536)
                on_read(data)
                queue.put_nowait((max(loop.time(), hold_until) + delay, data))
                if not data:
                    break
        except OSError:
            queue.put_nowait((0, b""))
        try:
            await delivering
        except OSError:
            pass

    await asyncio.gather(
        pipe(client_reader, server_writer, accepted + 2 * delay, turns.client_bytes,
             lambda: None),
        pipe(server_reader, client_writer, 0, lambda _: None, turns.server_bytes))
    for writer in (client_writer, server_writer):
        writer.close()


class FakeHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass  # requests carry secrets

    headers_sent = {}

    def reply(self, status, body, content_type="application/json"):
        data = (json.dumps(body) if content_type == "application/json" else body).encode()
        self.send_response(status)
        for name, value in self.headers_sent.items():
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length)

    def form(self):
        return dict(urllib.parse.parse_qsl(self.body().decode()))

    def bearer(self):
        return (self.headers.get("Authorization") or "").removeprefix("Bearer ")


class TokenServices(FakeHandler):
    token = ""

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/token":
            form = self.form()
            ok = (form.get("grant_type") == "refresh_token" and form.get("client_id") == CLIENT_ID
                  and form.get("client_secret") == CLIENT_SECRET
                  and form.get("refresh_token") == REFRESH_TOKEN)
            return self.token_reply(ok, {"access_token": self.token, "token_type": "Bearer",
                                         "expires_in": 3600})
        if path == "/v1/token":
            form = self.form()
            ok = (form.get("grant_type") == "urn:ietf:params:oauth:grant-type:token-exchange"
                  and form.get("subject_token") == SUBJECT_TOKEN)
            return self.token_reply(ok, {
                "access_token": FEDERATED_TOKEN, "token_type": "Bearer", "expires_in": 3600,
                "issued_token_type": "urn:ietf:params:oauth:token-type:access_token"})
        if path.endswith(":generateAccessToken"):
            self.body()
            ok = self.bearer() in (FEDERATED_TOKEN, self.token)
            later = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 3600))
            return self.token_reply(ok, {"accessToken": self.token, "expireTime": later})
        self.body()
        self.reply(404, {"error": "not found"})

    def token_reply(self, ok, body):
        if ok:
            self.reply(200, body)
        else:
            self.reply(400, {"error": "invalid_grant", "error_description": "refused"})


class Metadata(FakeHandler):
    token = ""
    project = "demo-project"
    headers_sent = {"Metadata-Flavor": "Google"}  # as the real server marks every reply

    def do_GET(self):
        if self.headers.get("Metadata-Flavor") != "Google":
            return self.reply(403, {"error": "Metadata-Flavor"})
        path = urllib.parse.urlsplit(self.path).path
        if path == "/computeMetadata/v1/instance/service-accounts/default/token":
            return self.reply(200, {"access_token": self.token, "expires_in": 3600,
                                    "token_type": "Bearer"})
        if path == "/computeMetadata/v1/project/project-id":
            return self.reply(200, self.project, "text/plain")
        if path in ("/", "/computeMetadata/v1/", "/computeMetadata/v1/instance"):
            return self.reply(200, "", "text/plain")
        return self.reply(404, {"error": "not found"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def serve(handler, tls=None):
    server = Server(("127.0.0.1", 0), handler)
    if tls is not None:
        # The handshake runs in the request's thread: done in accept it would
        # hold up every connection behind a delayed one.
        server.socket = tls.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


async def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--emulator", type=int, required=True, help="the emulator's port")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--token-file", required=True,
                        help="a file holding the access token the fakes hand out")
    parser.add_argument("--delay", type=float, default=20, help="one-way delay, ms")
    parser.add_argument("--metadata-delay", type=float, default=0, help="one-way delay, ms")
    args = parser.parse_args()

    with open(args.token_file, encoding="utf-8") as f:
        TokenServices.token = Metadata.token = f.read().strip()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    tokens_port = serve(TokenServices, tls)
    metadata_port = serve(Metadata)

    counters = {}
    ports = {}

    async def start_relay(name, upstream_port, delay_ms):
        counters[name] = Counters()

        async def on_client(reader, writer):
            await relay_connection(reader, writer, ("127.0.0.1", upstream_port),
                                   delay_ms / 1000, counters[name])

        server = await asyncio.start_server(on_client, "127.0.0.1", 0)
        ports[name] = server.sockets[0].getsockname()[1]
        return server

    servers = [
        await start_relay("api", args.emulator, args.delay),
        await start_relay("oauth2", tokens_port, args.delay),
        await start_relay("sts", tokens_port, args.delay),
        await start_relay("iam", tokens_port, args.delay),
        await start_relay("metadata", metadata_port, args.metadata_delay),
    ]

    async def on_control(reader, writer):
        await reader.readuntil(b"\r\n\r\n")
        body = json.dumps({name: c.take() for name, c in counters.items()}).encode()
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        await writer.drain()
        writer.close()

    control = await asyncio.start_server(on_control, "127.0.0.1", 0)
    ports["control"] = control.sockets[0].getsockname()[1]
    print(json.dumps(ports), flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for server in servers + [control]:
        server.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except BrokenPipeError:
        sys.exit(1)
