// The automation under test: make sure the Cloud Build connection a pipeline
// needs exists, creating it when it is missing. It works with either of the
// client's transports, which report errors differently: gRPC with the
// google.rpc code (5 NOT_FOUND, 14 UNAVAILABLE), REST with the HTTP status
// (404, 503) and the Google error body as the message.
'use strict';

const NOT_FOUND = [5, 404];
const UNAVAILABLE = [14, 503];

const hasCode = (err, codes) => codes.includes(err?.code);
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// Calls fn again while it fails with UNAVAILABLE, at most `attempts` times in
// all, waiting a little longer each time.
async function withRetry(fn, {attempts, delayMs, onRetry}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await fn();
    } catch (err) {
      if (attempt >= attempts || !hasCode(err, UNAVAILABLE)) throw err;
      onRetry?.(err, attempt);
      await sleep(delayMs * attempt);
    }
  }
}

// Returns {connection, created}: the connection `connectionId` under `parent`,
// created with `connection` (and its operation awaited) when it does not exist.
// A read that fails with UNAVAILABLE is retried here, not by the library, so
// that the number of attempts and the waits are ours; a create is not retried.
async function ensureConnection(client, {parent, connectionId, connection}, options = {}) {
  const {attempts = 3, delayMs = 200, callOptions = {}, onRetry} = options;
  const call = {...callOptions, retry: null};
  const name = `${parent}/connections/${connectionId}`;
  try {
    const [existing] = await withRetry(() => client.getConnection({name}, call),
                                       {attempts, delayMs, onRetry});
    return {connection: existing, created: false};
  } catch (err) {
    if (!hasCode(err, NOT_FOUND)) throw err;
  }
  const [operation] = await client.createConnection({parent, connectionId, connection}, call);
  const [created] = await operation.promise();
  return {connection: created, created: true};
}

module.exports = {ensureConnection};
