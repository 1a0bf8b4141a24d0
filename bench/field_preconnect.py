#!/usr/bin/python3
"""A model client for bench/field: what opening every host's connection at the
start of a run would save, against opening each one when it is first needed.

    bench/field_preconnect.py sequential|preconnect RUNS STEP...

Each STEP is one request of a run, as one argument: "METHOD URL [BEARER
[BODY]]", BEARER "-" for none, BODY a form or a JSON object without spaces.
Every step goes to a host of its own. `sequential` connects to a host when its step
comes, as connwright (and curl) do; `preconnect` starts every connection (TCP
and TLS) in a thread as the run begins, so later hosts' handshakes overlap the
first exchange. Prints the median wall time of RUNS runs in seconds. Trust
comes from SSL_CERT_FILE. It models, and leaves connwright unchanged.
"""

import concurrent.futures
import http.client
import os
import ssl
import statistics
import sys
import time
import urllib.parse


def connect(url, context):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, context=context)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port)
    conn.connect()
    return conn


def send(conn, step):
    method, url, bearer, body = (step.split(" ", 3) + ["-", ""])[:4]
    parts = urllib.parse.urlsplit(url)
    target = parts.path + ("?" + parts.query if parts.query else "")
    headers = {}
    if bearer != "-":
        headers["Authorization"] = "Bearer " + bearer
    if body:
        headers["Content-Type"] = ("application/json" if body.startswith("{")
                                   else "application/x-www-form-urlencoded")
    conn.request(method, target, body=body or None, headers=headers)
    reply = conn.getresponse()
    reply.read()
    if reply.status != 200:
        raise SystemExit(f"field_preconnect.py: {method} {parts.path}: {reply.status}")


def one_run(mode, steps, context, pool):
    urls = [step.split(" ", 2)[1] for step in steps]
    start = time.monotonic()
    if mode == "preconnect":
        pending = [pool.submit(connect, url, context) for url in urls]
        conns = [p.result for p in pending]
    else:
        conns = [lambda url=url: connect(url, context) for url in urls]
    for get_conn, step in zip(conns, steps):
        conn = get_conn()
        send(conn, step)
        conn.close()
    return time.monotonic() - start


def main():
    mode, runs, *steps = sys.argv[1:]
    context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(steps)) as pool:
        times = [one_run(mode, steps, context, pool) for _ in range(int(runs))]
    print(statistics.median(times))


if __name__ == "__main__":
    main()
