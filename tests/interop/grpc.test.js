// Google's Node.js client drives connwright-emulator over gRPC, its default
// transport, and the same session run over REST (fallback) on a second,
// identical emulator must agree with it call by call: the two transports are
// one service.
//
// Run by tests/interop/run, which passes the emulator in CW_EMULATOR_BINARY.
'use strict';

// The client must never look for a metadata server beyond loopback.
process.env.METADATA_SERVER_DETECTION = 'none';
process.env.GCE_METADATA_HOST = '127.0.0.1:1';

const assert = require('node:assert/strict');
const {execFile, spawnSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const {v2, protos} = require('@google-cloud/cloudbuild');
const {grpc} = require('google-gax');
const {OAuth2Client} = require('google-auth-library');
const emulator = require('./emulator');

const TOKEN = 'grpc-token-' + process.pid;
const PROJECT = 'grpc-project';
const PARENT = `projects/${PROJECT}/locations/global`;
const GH = `${PARENT}/connections/gh`;
const GL = `${PARENT}/connections/gl`;
const {Stage} = protos.google.devtools.cloudbuild.v2.InstallationState;
const codeName = Object.fromEntries(Object.entries(grpc.status).map(([name, code]) => [code, name]));

// What a call gave, without what differs between two runs (times) or between
// the transports' decoders (proto3 defaults present or not, enums by name or
// number, bytes as a Buffer or base64).
function normalise(value) {
  const replaced = JSON.parse(JSON.stringify(value, (key, v) => {
    if (['createTime', 'updateTime', 'endTime', 'expirationTime'].includes(key)) return undefined;
    if (v && v.type === 'Buffer' && Array.isArray(v.data)) return Buffer.from(v.data).toString('base64');
    if (key === 'stage' && typeof v === 'number') return Stage[v];
    return v;
  }));
  const prune = v => {
    if (Array.isArray(v)) return v.map(prune);
    if (v === null || typeof v !== 'object') return v;
    const out = {};
    for (const [k, member] of Object.entries(v)) {
      const kept = prune(member);
      const empty = kept === null || kept === '' || kept === false || kept === 0 ||
                    (typeof kept === 'object' && Object.keys(kept).length === 0);
      if (!empty) out[k] = kept;
    }
    return out;
  };
  return prune(replaced);
}

// An error as the code its status names, its message and its details, from
// gRPC's status (details decoded from grpc-status-details-bin), from a REST
// error body, or from an operation that ended in error.
function normaliseError(err) {
  const details = list => (list || []).map(d => {
    if ('reason' in d) return {reason: d.reason, domain: d.domain, metadata: {...d.metadata}};
    if ('fieldViolations' in d) {
      return {fieldViolations: d.fieldViolations.map(v => ({field: v.field, description: v.description}))};
    }
    return {unknown: d};
  });
  if (typeof err.message === 'string' && err.message.startsWith('{')) {
    const {error} = JSON.parse(err.message);
    return {code: error.status, message: error.message, details: details(error.details)};
  }
  return {code: codeName[err.code], message: err.details ?? err.message, details: details(err.statusDetails)};
}

async function outcome(promise) {
  try {
    return {ok: normalise(await promise)};
  } catch (err) {
    if (err.code === undefined) throw err;  // not an answer of the service
    return {error: normaliseError(err)};
  }
}

// The emulator's REST API, for the access policies: the client's fallback
// sends them to a /v1 path that Cloud Build v2 does not have.
async function restCall(url, token, method, target, body) {
  const r = await fetch(`${url}/v2/${target}`, {
    method, headers: {Authorization: `Bearer ${token}`, 'Content-Type': 'application/json'}, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await r.json();
  if (r.status !== 200) throw Object.assign(new Error(JSON.stringify(answer)), {code: r.status});
  return answer;
}

// The two ways in. Over an insecure channel the client attaches no
// credentials of its own, so the token travels in each call's metadata; over
// REST an auth client holds it.
const transports = {
  grpc: {
    open(started, token) {
      const client = new v2.RepositoryManagerClient({
        apiEndpoint: '127.0.0.1',
        port: Number(new URL(started.grpcUrl).port),
        sslCreds: grpc.credentials.createInsecure(),
      });
      const options = {otherArgs: {headers: {authorization: `Bearer ${token}`}}};
      const iam = {
        get: request => client.getIamPolicy(request, options).then(([policy]) => policy),
        set: request => client.setIamPolicy(request, options).then(([policy]) => policy),
        test: request => client.testIamPermissions(request, options).then(([answer]) => answer),
      };
      return {client, options, iam};
    },
  },
  rest: {
    open(started, token) {
      const authClient = new OAuth2Client();
      authClient.setCredentials({access_token: token});
      const client = new v2.RepositoryManagerClient({
        apiEndpoint: '127.0.0.1', port: Number(new URL(started.url).port), protocol: 'http', fallback: true, authClient,
      });
      const call = (verb, {resource, ...body}) => restCall(started.url, token, 'POST', `${resource}:${verb}`, body);
      const iam = {
        get: request => call('getIamPolicy', request),
        set: request => call('setIamPolicy', request),
        test: request => call('testIamPermissions', request),
      };
      return {client, options: {}, iam};
    },
  },
};

function advanceInstallation(started, name) {
  const run = spawnSync(process.env.CW_EMULATOR_BINARY, ['advance', '--port', new URL(started.url).port, name],
                        {encoding: 'utf8'});
  assert.equal(run.status, 0, run.stderr);
}

// One session; returns [step, outcome] pairs.
async function session(started, transport) {
  const {client, options, iam} = transport.open(started, TOKEN);
  const stranger = transport.open(started, 'not-the-token');
  const steps = [];
  const step = async (name, promise) => {
    const result = await outcome(promise);
    steps.push([name, result]);
    return result;
  };
  // A plain call resolves with [response, request, raw]; an operation's is
  // awaited to its end.
  const one = promise => promise.then(([response]) => response);
  const awaited = async promise => {
    const [op] = await promise;
    const [result] = await op.promise();
    return {operation: op.name, result};
  };
  try {
    await step('create gh', awaited(client.createConnection(
        {parent: PARENT, connectionId: 'gh', connection: {githubConfig: {}}}, options)));
    await step('create gh again', one(client.createConnection(
        {parent: PARENT, connectionId: 'gh', connection: {}}, options)));
    advanceInstallation(started, GH);
    const secret = name => `projects/${PROJECT}/secrets/${name}/versions/1`;
    await step('create gl', awaited(client.createConnection({
      parent: PARENT, connectionId: 'gl', connection: {gitlabConfig: {
        hostUri: 'https://gitlab.example.com',
        webhookSecretSecretVersion: secret('hook'),
        readAuthorizerCredential: {userTokenSecretVersion: secret('read')},
        authorizerCredential: {userTokenSecretVersion: secret('api')},
      }},
    }, options)));
    const got = await step('get gh', one(client.getConnection({name: GH}, options)));

    const names = [];
    for await (const c of client.listConnectionsAsync({parent: PARENT, pageSize: 1}, options)) names.push(c.name);
    steps.push(['list by pages of 1', {ok: names}]);
    await step('first page', client.listConnections({parent: PARENT, pageSize: 1}, {...options, autoPaginate: false})
      .then(([items, , response]) => ({names: items.map(c => c.name), more: Boolean(response.nextPageToken)})));
    await step('forged page token', one(client.listConnections({parent: PARENT, pageToken: 'forged'}, options)));

    const etag = got.ok.etag;
    await step('update with the current etag', awaited(client.updateConnection({
      connection: {name: GH, annotations: {team: 'grpc'}}, updateMask: {paths: ['annotations']}, etag,
    }, options)));
    await step('update with a stale etag', one(client.updateConnection({
      connection: {name: GH, disabled: true}, updateMask: {paths: ['disabled']}, etag,
    }, options)));
    await step('update a missing one with allowMissing', awaited(client.updateConnection({
      connection: {name: `${PARENT}/connections/made`, githubConfig: {}}, allowMissing: true,
    }, options)));
    await step('delete, validating only', awaited(client.deleteConnection(
        {name: `${PARENT}/connections/made`, validateOnly: true}, options)));
    await step('still there', one(client.getConnection({name: `${PARENT}/connections/made`}, options)));

    await step('create a repository', awaited(client.createRepository({
      parent: GH, repositoryId: 'web', repository: {remoteUri: 'https://github.com/demo/web.git'},
    }, options)));
    await step('batch-create repositories', awaited(client.batchCreateRepositories({
      parent: GH,
      requests: [
        {parent: GH, repositoryId: 'api', repository: {remoteUri: 'https://github.com/demo/api.git'}},
        {parent: GH, repositoryId: 'docs', repository: {remoteUri: 'https://gitlab.com/demo/docs.git'}},
      ],
    }, options)));
    await step('list repositories by filter', client.listRepositories(
        {parent: GH, filter: 'remote_uri:"https://github.com*"'}, options).then(([repos]) => repos));
    await step('a bad filter', one(client.listRepositories({parent: GH, filter: 'remote_uri > "a"'}, options)));
    await step('get a repository', one(client.getRepository({name: `${GH}/repositories/api`}, options)));
    const linkable = [];
    for await (const r of client.fetchLinkableRepositoriesAsync({connection: GH, pageSize: 2}, options)) {
      linkable.push(r.remoteUri);
    }
    steps.push(['linkable repositories by pages of 2', {ok: linkable}]);
    await step('git branches', one(client.fetchGitRefs({repository: `${GH}/repositories/web`, refType: 'BRANCH'}, options)));
    await step('read token', one(client.fetchReadToken({repository: `${GH}/repositories/web`}, options)));
    await step('read-write token', one(client.fetchReadWriteToken({repository: `${GH}/repositories/web`}, options)));

    const policy = await step('get the policy', iam.get({resource: GH}));
    await step('set the policy', iam.set({resource: GH, policy: {
      bindings: [{role: 'roles/cloudbuild.connectionViewer', members: ['user:dev@example.com']}],
      etag: policy.ok.etag,
    }}));
    await step('set it with a stale etag', iam.set({resource: GH, policy: {etag: policy.ok.etag}}));
    await step('get it again', iam.get({resource: GH}));
    await step('test permissions', iam.test({resource: GH, permissions: ['cloudbuild.connections.get']}));
    await step('policy of an unknown connection', iam.get({resource: `${PARENT}/connections/none`}));

    await step('an unknown connection', one(client.getConnection({name: `${PARENT}/connections/none`}, options)));
    await step('a bad token', one(stranger.client.getConnection({name: GH}, stranger.options)));

    // Operations stay running for a moment (--operation-delay): cancel one.
    const [running] = await client.createConnection({parent: PARENT, connectionId: 'slow', connection: {}}, options);
    await step('cancel a running operation', one(client.operationsClient.cancelOperation({name: running.name}, options)));
    await step('the cancelled operation', client.operationsClient.getOperation({name: running.name}, options)
      .then(([op]) => ({name: op.name, done: op.done, error: op.error})));
    await step('an unknown operation', one(client.operationsClient.getOperation(
        {name: `${PARENT}/operations/none`}, options)));

    await step('delete a repository', awaited(client.deleteRepository({name: `${GH}/repositories/docs`}, options)));
    for (const name of [GH, GL, `${PARENT}/connections/made`, `${PARENT}/connections/slow`]) {
      await step(`delete ${name}`, awaited(client.deleteConnection({name}, options)));
    }
    await step('gone', one(client.getConnection({name: GH}, options)));
    await step('none left', client.listConnections({parent: PARENT}, options).then(([items]) => items));
  } finally {
    await client.close();
    await stranger.client.close();
  }
  return steps;
}

async function run(transport) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cw-grpc-'));
  const seed = path.join(dir, 'seed.json');
  fs.writeFileSync(seed, JSON.stringify({linkableRepositories: [
    {connection: GH, generate: {count: 5, name: '{connection}/repositories/repo-{n}',
                                remoteUri: 'https://github.com/demo/repo-{n}.git'}}]}));
  const started = await emulator.startEmulator(['--token', TOKEN, '--seed', seed, '--operation-delay', '300ms']);
  try {
    return await session(started, transport);
  } finally {
    await emulator.stopEmulator(started.child);
    fs.rmSync(dir, {recursive: true, force: true});
  }
}

test('the client over gRPC and over REST: the same answers, call by call', async t => {
  const overGrpc = await run(transports.grpc);
  const overRest = await run(transports.rest);
  const byName = new Map(overGrpc);

  await t.test('gRPC answers as the service does', () => {
    const created = byName.get('create gh').ok;
    assert.equal(created.result.name, GH);
    assert.equal(created.result.installationState.stage, 'PENDING_INSTALL_APP');
    assert.equal(byName.get('create gh again').error.code, 'ALREADY_EXISTS');
    assert.equal(byName.get('get gh').ok.installationState.stage, 'COMPLETE');
    assert.deepEqual(byName.get('list by pages of 1').ok, [GH, GL]);
    assert.deepEqual(byName.get('first page').ok, {names: [GH], more: true});
    assert.deepEqual(byName.get('update with the current etag').ok.result.annotations, {team: 'grpc'});
    const stale = byName.get('update with a stale etag').error;
    assert.equal(stale.code, 'ABORTED');
    assert.equal(stale.details[0].reason, 'ABORTED');
    assert.equal(byName.get('still there').ok.name, `${PARENT}/connections/made`);
    assert.deepEqual(byName.get('list repositories by filter').ok.map(r => r.name),
                     [`${GH}/repositories/web`, `${GH}/repositories/api`]);
    assert.equal(byName.get('linkable repositories by pages of 2').ok.length, 5);
    assert.ok(byName.get('git branches').ok.refNames.every(r => r.startsWith('refs/heads/')));
    assert.match(byName.get('read token').ok.token, /./);
    assert.deepEqual(byName.get('get it again').ok.bindings,
                     [{role: 'roles/cloudbuild.connectionViewer', members: ['user:dev@example.com']}]);
    assert.equal(byName.get('set it with a stale etag').error.code, 'ABORTED');
    assert.deepEqual(byName.get('test permissions').ok.permissions, ['cloudbuild.connections.get']);
    assert.equal(byName.get('the cancelled operation').ok.error.code, grpc.status.CANCELLED);

    const unknown = byName.get('an unknown connection').error;
    assert.equal(unknown.code, 'NOT_FOUND');
    assert.equal(unknown.message, `connection ${PARENT}/connections/none not found`);
    assert.deepEqual(unknown.details, [{reason: 'NOT_FOUND', domain: 'googleapis.com', metadata: {
      service: 'cloudbuild.googleapis.com', method: 'google.devtools.cloudbuild.v2.RepositoryManager.GetConnection',
    }}]);
    const forged = byName.get('forged page token').error;
    assert.equal(forged.code, 'INVALID_ARGUMENT');
    assert.equal(forged.details[1].fieldViolations[0].field, 'page_token');
    assert.equal(byName.get('a bad filter').error.code, 'INVALID_ARGUMENT');
    assert.equal(byName.get('a bad token').error.code, 'UNAUTHENTICATED');
    assert.equal(byName.get('gone').error.code, 'NOT_FOUND');
    assert.deepEqual(byName.get('none left').ok, []);
  });

  await t.test('REST agrees with every gRPC answer', () => {
    assert.deepEqual(overRest.map(([name]) => name), overGrpc.map(([name]) => name));
    for (let i = 0; i < overGrpc.length; ++i) {
      assert.deepEqual(overRest[i], overGrpc[i], `step "${overGrpc[i][0]}"`);
    }
  });
});

// Google's clients send credentials only over TLS. With the emulator's
// certificate trusted and an external_account file whose STS endpoint is the
// emulator, the client in its default mode gets its token from the emulator
// and the API takes it. (The Node auth library sends an authorized_user
// refresh to Google's own endpoint whatever the file's token_uri says, so an
// authorized_user file cannot serve this client.)
test('the client in its default mode with a credentials file, over TLS', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cw-adc-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  const made = spawnSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1'], {encoding: 'utf8'});
  assert.equal(made.status, 0, made.stderr);
  const started = await emulator.startEmulator(['--demo', '--token', TOKEN, '--tls-cert', cert, '--tls-key', key]);
  try {
    const subject = path.join(dir, 'subject.txt');
    fs.writeFileSync(subject, 'subject-token');
    const credentials = path.join(dir, 'credentials.json');
    fs.writeFileSync(credentials, JSON.stringify({
      type: 'external_account',
      audience: '//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/providers/x',
      subject_token_type: 'urn:ietf:params:oauth:token-type:jwt',
      token_url: `${started.url}/token`,
      credential_source: {file: subject},
    }));
    const env = {...process.env, GOOGLE_APPLICATION_CREDENTIALS: credentials, GOOGLE_CLOUD_PROJECT: 'demo-project',
                 NODE_EXTRA_CA_CERTS: cert, GRPC_DEFAULT_SSL_ROOTS_FILE_PATH: cert};
    const port = new URL(started.grpcUrl).port;
    const listed = await new Promise(resolve => {
      execFile(process.execPath, [path.join(__dirname, 'adc_client.js'), port], {env, timeout: 60000},
               (err, stdout, stderr) => resolve({err, stdout, stderr}));
    });
    assert.equal(listed.err, null, listed.stderr);
    assert.deepEqual(JSON.parse(listed.stdout), [
      'projects/demo-project/locations/global/connections/github-main',
      'projects/demo-project/locations/global/connections/github-pending',
      'projects/demo-project/locations/global/connections/gitlab-main']);
  } finally {
    await emulator.stopEmulator(started.child);
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
