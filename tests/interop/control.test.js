// A user's test of their own automation, as a CI job runs it: Google's Node.js
// client over each transport, with the emulator's control API to seed,
// inject faults, read the journal and reset between cases.
//
// Run by tests/interop/run, which passes the emulator in CW_EMULATOR_BINARY.
'use strict';

process.env.METADATA_SERVER_DETECTION = 'none';
process.env.GCE_METADATA_HOST = '127.0.0.1:1';

const assert = require('node:assert/strict');
const test = require('node:test');
const {v2} = require('@google-cloud/cloudbuild');
const {grpc} = require('google-gax');
const {OAuth2Client} = require('google-auth-library');
const emulator = require('./emulator');

const TOKEN = 'control-token-' + process.pid;
const PARENT = 'projects/control-project/locations/us-central1';

async function control(url, method, path, body) {
  const response = await fetch(url + path, {
    method,
    headers: body === undefined ? {} : {'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return {status: response.status, body: await response.json()};
}

// Over an insecure channel the client attaches no credentials of its own,
// so the token travels in each call's metadata; over REST an auth client
// holds it.
function clientFor(started, fallback) {
  if (!fallback) {
    const client = new v2.RepositoryManagerClient({
      apiEndpoint: '127.0.0.1',
      port: Number(new URL(started.grpcUrl).port),
      sslCreds: grpc.credentials.createInsecure(),
    });
    return {client, options: {otherArgs: {headers: {authorization: `Bearer ${TOKEN}`}}}};
  }
  const authClient = new OAuth2Client();
  authClient.setCredentials({access_token: TOKEN});
  const client = new v2.RepositoryManagerClient({
    apiEndpoint: '127.0.0.1', port: Number(new URL(started.url).port), protocol: 'http', fallback: true, authClient,
  });
  return {client, options: {}};
}

// The same failure as a gRPC code or, over REST, its HTTP status.
const failedWith = (grpcCode, httpStatus) => err => err.code === grpcCode || err.code === httpStatus;

for (const fallback of [false, true]) {
  const transport = fallback ? 'REST' : 'GRPC';
  test(`the control API drives a run over ${transport}`, async () => {
    const started = await emulator.startEmulator(['--token', TOKEN]);
    try {
      const {client, options} = clientFor(started, fallback);
      const name = `${PARENT}/connections/seeded`;
      let r = await control(started.url, 'POST', '/emulator/v1:seed', {
        connections: [{name, githubConfig: {appInstallationId: '7'}}],
        linkableRepositories: [{connection: name, generate: {count: 3}}],
      });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      const [linkable] = await client.fetchLinkableRepositories({connection: name}, options);
      assert.equal(linkable.length, 3);

      // A create whose operation ends in an error.
      r = await control(started.url, 'POST', '/emulator/v1/faults', {
        method: 'CreateConnection', transport, operationError: {code: 9, message: 'no room'},
      });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      const failing = r.body.id;
      const [operation] = await client.createConnection({
        parent: PARENT, connectionId: 'made', connection: {githubConfig: {}},
      }, options);
      await assert.rejects(operation.promise(), err => err.code === 9 && /no room/.test(err.message));

      // A get that fails once; the client's own retries may carry it.
      r = await control(started.url, 'POST', '/emulator/v1/faults', {
        method: 'GetConnection', transport, status: 'UNAVAILABLE',
      });
      const flaky = r.body.id;
      try {
        await client.getConnection({name}, options);
      } catch (err) {
        assert.ok(failedWith(grpc.status.UNAVAILABLE, 503)(err), `${err.code} ${err.message}`);
      }
      for (const id of [failing, flaky]) {
        r = await control(started.url, 'GET', `/emulator/v1/faults/${id}`);
        assert.equal(r.body.hits, 1, JSON.stringify(r.body));
        assert.equal(r.body.remaining, 0);
      }

      r = await control(started.url, 'GET', '/emulator/v1/requests?method=CreateConnection');
      assert.equal(r.body.requests.length, 1);
      const [created] = r.body.requests;
      assert.equal(created.transport, transport);
      assert.equal(created.status, 'OK');
      assert.equal(created.credential, 'ACCEPTED');
      assert.equal(created.fault, failing);
      assert.deepEqual(created.body.githubConfig, {});
      const journal = await fetch(started.url + '/emulator/v1/requests').then(x => x.text());
      assert.ok(!journal.includes(TOKEN), 'the journal shows the token');

      r = await control(started.url, 'POST', '/emulator/v1:reset');
      assert.equal(r.status, 200);
      await assert.rejects(client.getConnection({name}, options), failedWith(grpc.status.NOT_FOUND, 404));
      r = await control(started.url, 'GET', '/emulator/v1/faults');
      assert.deepEqual(r.body, {faults: []});
      await client.close();
    } finally {
      await emulator.stopEmulator(started.child);
    }
  });
}
