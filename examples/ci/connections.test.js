// A CI test of connections.js against connwright-emulator, through Google's
// Node.js client as the automation uses it in production. run.sh starts the
// emulator and passes it in the environment:
//   EMULATOR_URL          its REST URL, which also serves the control API
//   EMULATOR_GRPC_URL     its gRPC URL
//   EMULATOR_TOKEN        the access token it takes (--token)
//   CLOUDBUILD_TRANSPORT  grpc (the client's default) or rest
'use strict';

// Given no credentials (the gRPC client below), Google's auth library looks
// for a metadata server (169.254.169.254) before the first call, and warns
// when there is none.
process.env.METADATA_SERVER_DETECTION ??= 'none';

const assert = require('node:assert/strict');
const {describe, test, beforeEach, after} = require('node:test');
const {v2} = require('@google-cloud/cloudbuild');
const {grpc} = require('google-gax');
const {OAuth2Client} = require('google-auth-library');
const {ensureConnection} = require('./connections');

const {EMULATOR_URL, EMULATOR_GRPC_URL, EMULATOR_TOKEN} = process.env;
const TRANSPORT = process.env.CLOUDBUILD_TRANSPORT || 'grpc';
const PARENT = 'projects/ci-project/locations/us-central1';
const NAME = `${PARENT}/connections/gitlab-ci`;
const SECRETS = 'projects/ci-project/secrets';
const GITLAB = {
  gitlabConfig: {
    hostUri: 'https://gitlab.example.com',
    webhookSecretSecretVersion: `${SECRETS}/gitlab-webhook/versions/1`,
    readAuthorizerCredential: {userTokenSecretVersion: `${SECRETS}/gitlab-read/versions/1`},
    authorizerCredential: {userTokenSecretVersion: `${SECRETS}/gitlab-api/versions/1`},
  },
};
const WANTED = {parent: PARENT, connectionId: 'gitlab-ci', connection: GITLAB};

// The emulator's control API: JSON in and out, no token.
async function control(method, path, body) {
  const res = await fetch(`${EMULATOR_URL}/emulator/v1${path}`, {
    method,
    headers: body === undefined ? {} : {'content-type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  assert.ok(res.ok, `${method} /emulator/v1${path} answered ${res.status}: ${text}`);
  return JSON.parse(text);
}
const journal = async method => (await control('GET', `/requests?method=${method}`)).requests;

// The client as the automation builds it, pointed at the emulator.
function newClient() {
  if (TRANSPORT === 'rest') {
    const authClient = new OAuth2Client();
    authClient.setCredentials({access_token: EMULATOR_TOKEN});
    const {hostname, port} = new URL(EMULATOR_URL);
    const client = new v2.RepositoryManagerClient({
      apiEndpoint: hostname, port: Number(port), protocol: 'http', fallback: true, authClient});
    return {client, callOptions: {}};
  }
  // Over an insecure channel the client sends no credentials of its own.
  const {hostname, port} = new URL(EMULATOR_GRPC_URL);
  const client = new v2.RepositoryManagerClient({
    apiEndpoint: hostname, port: Number(port), sslCreds: grpc.credentials.createInsecure()});
  return {client, callOptions: {otherArgs: {headers: {authorization: `Bearer ${EMULATOR_TOKEN}`}}}};
}

// Node 18's fetch, used above, announces itself as experimental.
const warnings = [];
process.on('warning', warning => {
  if (warning.name !== 'ExperimentalWarning') warnings.push(`${warning.name}: ${warning.message}`);
});

describe(`ensureConnection over ${TRANSPORT}`, () => {
  const {client, callOptions} = newClient();
  beforeEach(() => control('POST', ':reset'));
  after(() => client.close());

  test('creates the connection once, then finds it', async () => {
    await control('POST', ':seed', {
      linkableRepositories: [{
        connection: NAME,
        repositories: [{name: `${NAME}/repositories/web`,
                        remoteUri: 'https://gitlab.example.com/ci/web.git'}],
      }],
    });

    const first = await ensureConnection(client, WANTED, {callOptions});
    assert.equal(first.created, true);
    assert.equal(first.connection.name, NAME);
    const second = await ensureConnection(client, WANTED, {callOptions});
    assert.equal(second.created, false);

    // What the automation sent, as the emulator saw it.
    const gets = await journal('GetConnection');
    assert.deepEqual(gets.map(r => r.status), ['NOT_FOUND', 'OK']);
    const creates = await journal('CreateConnection');
    assert.equal(creates.length, 1);
    assert.equal(creates[0].transport, TRANSPORT.toUpperCase());
    assert.match(creates[0].query, /(^|&)connectionId=gitlab-ci(&|$)/);
    assert.equal(creates[0].body.gitlabConfig.hostUri, 'https://gitlab.example.com');
    assert.equal(creates[0].credential, 'ACCEPTED');
    assert.ok(!JSON.stringify(creates[0]).includes(EMULATOR_TOKEN), 'the journal shows the token');

    // The new connection can link what was seeded.
    const [repos] = await client.fetchLinkableRepositories({connection: NAME}, callOptions);
    assert.deepEqual(repos.map(r => r.remoteUri), ['https://gitlab.example.com/ci/web.git']);
  });

  test('reports an operation that ends in an error', async () => {
    const fault = await control('POST', '/faults', {
      method: 'CreateConnection',
      operationError: {code: 9, message: 'the GitLab host refused the token'},
    });

    await assert.rejects(ensureConnection(client, WANTED, {callOptions}), err => {
      assert.equal(err.code, 9);
      assert.match(err.message, /the GitLab host refused the token/);
      return true;
    });
    const seen = await control('GET', `/faults/${fault.id}`);
    assert.equal(seen.hits, 1);
    assert.equal(seen.remaining, 0);
  });

  test('retries a read that is unavailable once', async () => {
    const fault = await control('POST', '/faults',
                                {method: 'GetConnection', status: 'UNAVAILABLE'});
    const retried = [];

    const {created} = await ensureConnection(client, WANTED, {
      callOptions, delayMs: 10, onRetry: err => retried.push(err.code)});
    assert.equal(created, true);
    assert.deepEqual(retried, [TRANSPORT === 'rest' ? 503 : 14]);
    assert.deepEqual((await journal('GetConnection')).map(r => r.status),
                     ['UNAVAILABLE', 'NOT_FOUND']);
    const seen = await control('GET', `/faults/${fault.id}`);
    assert.equal(seen.hits, 1);
    assert.equal(seen.remaining, 0);
  });

  test('gives up after three attempts and creates nothing', async () => {
    const fault = await control('POST', '/faults',
                                {method: 'GetConnection', status: 'UNAVAILABLE', times: -1});

    await assert.rejects(ensureConnection(client, WANTED, {callOptions, delayMs: 10}),
                         err => [14, 503].includes(err.code));
    assert.equal((await control('GET', `/faults/${fault.id}`)).hits, 3);
    assert.deepEqual(await journal('CreateConnection'), []);
  });

  test('a reset forgets what the last test did', async () => {
    await ensureConnection(client, WANTED, {callOptions});
    await control('POST', '/faults', {method: 'GetConnection', status: 'UNAVAILABLE', times: -1});

    await control('POST', ':reset');
    assert.deepEqual((await control('GET', '/faults')).faults, []);
    assert.deepEqual((await control('GET', '/requests')).requests, []);
    await assert.rejects(client.getConnection({name: NAME}, {...callOptions, retry: null}),
                         err => [5, 404].includes(err.code));
  });

  test('the client printed no warning', () => {
    assert.deepEqual(warnings, []);
  });
});

