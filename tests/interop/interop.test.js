// Google's own Node.js client for Cloud Build v2 (REST transport) drives
// connwright-emulator through a whole session, and connwright works on the
// same state beside it: both must see one service.
//
// Run by tests/interop/run, which installs the client from the lock file and
// passes the two binaries in CW_EMULATOR_BINARY and CW_BINARY.
'use strict';

const assert = require('node:assert/strict');
const {spawnSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const {v2, protos} = require('@google-cloud/cloudbuild');
const {OAuth2Client} = require('google-auth-library');
const emulator = require('./emulator');

const TOKEN = 'interop-token-' + process.pid;
const PROJECT = 'interop-project';
const PARENT = `projects/${PROJECT}/locations/global`;
// The client hands enums over by name from plain calls and by number from
// operations; compare names.
const {Stage} = protos.google.devtools.cloudbuild.v2.InstallationState;
const stageOf = conn => {
  const s = conn.installationState.stage;
  return typeof s === 'number' ? Stage[s] : s;
};

function startEmulator(args) {
  return emulator.startEmulator(['--token', TOKEN, ...args]);
}

function clientFor(url) {
  const {hostname, port} = new URL(url);
  const authClient = new OAuth2Client();
  authClient.setCredentials({access_token: TOKEN});
  return new v2.RepositoryManagerClient({
    apiEndpoint: hostname,
    port: Number(port),
    protocol: 'http',
    fallback: true,  // REST over HTTP/1.1
    authClient,
  });
}

// connwright itself, in a clean environment pointed at the emulator.
function connwright(url, ...args) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'cw-interop-'));
  try {
    return spawnSync(process.env.CW_BINARY, ['-project', PROJECT, '-token', TOKEN, ...args], {
      encoding: 'utf8',
      env: {HOME: home, PATH: process.env.PATH, CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD: url + '/'},
    });
  } finally {
    fs.rmSync(home, {recursive: true, force: true});
  }
}

// The REST transport rejects with the HTTP status and the service's
// google.rpc.Status as the message.
async function rejectsWith(promise, httpStatus, statusName) {
  await assert.rejects(promise, err => {
    assert.equal(err.status, httpStatus, err.message);
    assert.equal(JSON.parse(err.message).error.status, statusName);
    return true;
  });
}

// The installation walk, with the emulator's own subcommand.
function advanceInstallation(url, name) {
  const run = spawnSync(process.env.CW_EMULATOR_BINARY, ['advance', '--port', new URL(url).port, name],
                        {encoding: 'utf8'});
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout, `${name}: COMPLETE\n`);
}

// A raw call, for what the client library never sends.
async function raw(url, method, target, body) {
  const r = await fetch(`${url}/v2/${target}`, {
    method, headers: {Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json'}, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return {status: r.status, body: await r.json()};
}

test('a session of Google\'s client and connwright on one emulator', async t => {
  // Operations stay running for a moment, so the client has to poll them.
  const {child, url} = await startEmulator(['--operation-delay', '150ms']);
  const client = clientFor(url);
  const gh = `${PARENT}/connections/gh`;
  const gl = `${PARENT}/connections/gl`;
  try {
    await t.test('creates a GitHub connection and waits for it', async () => {
      const [op] = await client.createConnection({
        parent: PARENT, connectionId: 'gh', connection: {githubConfig: {}},
      });
      const [conn] = await op.promise();
      assert.equal(conn.name, gh);
      assert.equal(stageOf(conn), 'PENDING_INSTALL_APP');
      assert.match(conn.installationState.actionUri, /^https:\/\//);
      await rejectsWith(client.createConnection({parent: PARENT, connectionId: 'gh', connection: {}}),
                        409, 'ALREADY_EXISTS');
    });

    await t.test('walks the installation to COMPLETE', async () => {
      advanceInstallation(url, gh);
      const [conn] = await client.getConnection({name: gh});
      assert.equal(stageOf(conn), 'COMPLETE');
      assert.match(String(conn.githubConfig.appInstallationId), /^[1-9][0-9]*$/);
    });

    await t.test('creates a GitLab connection; an incomplete one is refused', async () => {
      const secret = name => `projects/${PROJECT}/secrets/${name}/versions/1`;
      const gitlabConfig = {
        hostUri: 'https://gitlab.example.com',
        webhookSecretSecretVersion: secret('hook'),
        readAuthorizerCredential: {userTokenSecretVersion: secret('read')},
        authorizerCredential: {userTokenSecretVersion: secret('api')},
      };
      const [op] = await client.createConnection({parent: PARENT, connectionId: 'gl', connection: {gitlabConfig}});
      const [conn] = await op.promise();
      assert.equal(conn.gitlabConfig.hostUri, 'https://gitlab.example.com');
      assert.equal(stageOf(conn), 'COMPLETE');
      await rejectsWith(client.createConnection({
        parent: PARENT, connectionId: 'gl2', connection: {gitlabConfig: {hostUri: 'https://gitlab.example.com'}},
      }), 400, 'INVALID_ARGUMENT');
    });

    await t.test('lists with auto-pagination', async () => {
      const names = [];
      for await (const c of client.listConnectionsAsync({parent: PARENT, pageSize: 1})) names.push(c.name);
      assert.deepEqual(names, [gh, gl]);
    });

    await t.test('patches with the current etag and not with a stale one', async () => {
      const [before] = await client.getConnection({name: gh});
      const [op] = await client.updateConnection({
        connection: {name: gh, annotations: {team: 'interop'}},
        updateMask: {paths: ['annotations']},
        etag: before.etag,
      });
      const [after] = await op.promise();
      assert.deepEqual(after.annotations, {team: 'interop'});
      assert.notEqual(after.etag, before.etag);
      await rejectsWith(client.updateConnection({
        connection: {name: gh, disabled: true}, updateMask: {paths: ['disabled']}, etag: before.etag,
      }), 409, 'ABORTED');
      // The Connection's own etag counts as well, for update and delete.
      await rejectsWith(client.updateConnection({
        connection: {name: gh, disabled: true, etag: before.etag}, updateMask: {paths: ['disabled']},
      }), 409, 'ABORTED');
      await rejectsWith(client.deleteConnection({name: gh, etag: before.etag}), 409, 'ABORTED');
    });

    await t.test('errors carry ErrorInfo, and BadRequest for a bad argument', async () => {
      await assert.rejects(client.listConnections({parent: PARENT, pageToken: 'forged'}), err => {
        const {details} = JSON.parse(err.message).error;
        const info = details.find(d => d['@type'] === 'type.googleapis.com/google.rpc.ErrorInfo');
        assert.equal(info.reason, 'INVALID_ARGUMENT');
        assert.equal(info.domain, 'googleapis.com');
        assert.equal(info.metadata.service, 'cloudbuild.googleapis.com');
        const badRequest = details.find(d => d['@type'] === 'type.googleapis.com/google.rpc.BadRequest');
        assert.equal(badRequest.fieldViolations[0].field, 'page_token');
        return true;
      });
    });

    await t.test('takes parameters and body fields by proto name, and refuses unknown ones', async () => {
      const kept = await raw(url, 'DELETE', `${gh}?validate_only=true`);
      assert.equal(kept.status, 200);
      const [still] = await client.getConnection({name: gh});
      assert.equal(still.name, gh);
      const unknown = await raw(url, 'GET', `${PARENT}/connections?bogus=1`);
      assert.equal(unknown.status, 400);
      assert.match(unknown.body.error.message, /"bogus"/);
      const system = await raw(url, 'GET', `${gh}?prettyPrint=false&quotaUser=q&$.xgafv=2&alt=json`);
      assert.equal(system.status, 200);
      const numeric = await raw(url, 'GET', `${gh}?$alt=json%3Benum-encoding=int`);
      assert.equal(numeric.body.installationState.stage, 10);
      const patched = await raw(url, 'PATCH', `${gh}?update_mask=annotations`, {annotations: {by: 'proto-name'}});
      assert.equal(patched.status, 200, JSON.stringify(patched.body));
      const [conn] = await client.getConnection({name: gh});
      assert.deepEqual(conn.annotations, {by: 'proto-name'});
    });

    await t.test('creates and batch-creates repositories, and lists them by remote URI', async () => {
      const [op] = await client.createRepository({
        parent: gh, repositoryId: 'web', repository: {remoteUri: 'https://github.com/demo/web.git'},
      });
      const [repo] = await op.promise();
      assert.equal(repo.name, `${gh}/repositories/web`);
      const [batch] = await client.batchCreateRepositories({
        parent: gh,
        requests: [
          {parent: gh, repositoryId: 'api', repository: {remoteUri: 'https://github.com/demo/api.git'}},
          {parent: gh, repositoryId: 'docs', repository: {remoteUri: 'https://gitlab.com/demo/docs.git'}},
        ],
      });
      const [created] = await batch.promise();
      assert.deepEqual(created.repositories.map(r => r.name), [`${gh}/repositories/api`, `${gh}/repositories/docs`]);
      const found = [];
      for await (const r of client.listRepositoriesAsync({parent: gh, filter: 'remote_uri:"https://github.com*"'})) {
        found.push(r.name);
      }
      assert.deepEqual(found, [`${gh}/repositories/web`, `${gh}/repositories/api`]);
      await rejectsWith(client.listRepositories({parent: gh, filter: 'name="x" OR 1'}), 400, 'INVALID_ARGUMENT');
      const matching = async filter => {
        const [repos] = await client.listRepositories({parent: gh, filter});
        return repos.map(r => r.name.split('/').pop());
      };
      assert.deepEqual(await matching('remote_uri:"*api*" AND remote_uri:"*"'), ['api']);
      assert.deepEqual(await matching('remote_uri:"*api*" OR remote_uri:"*docs*"'), ['api', 'docs']);
      assert.deepEqual(await matching('NOT remote_uri:"*api*" AND -remote_uri:"*docs*"'), ['web']);
      assert.deepEqual(await matching('(remote_uri:"*web*" OR remote_uri:"*docs*") AND remote_uri:"https://gitlab*"'),
                       ['docs']);
      await rejectsWith(client.listRepositories({parent: gh, filter: 'remote_uri > "a"'}), 400, 'INVALID_ARGUMENT');
    });

    await t.test('page tokens are bound to the listing that made them', async () => {
      const [, , first] = await client.listRepositories({parent: gh, pageSize: 1}, {autoPaginate: false});
      assert.ok(first.nextPageToken);
      await rejectsWith(client.listRepositories({parent: gh, pageSize: 1, pageToken: first.nextPageToken,
                                                 filter: 'remote_uri:"*"'}), 400, 'INVALID_ARGUMENT');
      await rejectsWith(client.listConnections({parent: PARENT, pageToken: first.nextPageToken}),
                        400, 'INVALID_ARGUMENT');
      const [second] = await client.listRepositories({parent: gh, pageSize: 2, pageToken: first.nextPageToken},
                                                     {autoPaginate: false});
      assert.equal(second.length, 2);
    });

    await t.test('fetches git refs and a read token', async () => {
      const repository = `${gh}/repositories/web`;
      const [refs] = await client.fetchGitRefs({repository, refType: 'BRANCH'});
      assert.ok(refs.refNames.length > 0);
      assert.ok(refs.refNames.every(r => r.startsWith('refs/heads/')));
      const [token] = await client.fetchReadToken({repository});
      assert.ok(token.token.length > 0);
      assert.ok(Number(token.expirationTime.seconds) > Date.now() / 1000);
    });

    await t.test('connwright sees what the client made, and the client what connwright made', async () => {
      const list = connwright(url, '-action', 'list');
      assert.equal(list.status, 0, list.stderr);
      assert.equal(list.stdout,
                   `Found 2 connections in project ${PROJECT} (location: global):\n` +
                   `1. ${gh} (Type: GitHub)\n2. ${gl} (Type: GitLab)\n`);
      const create = connwright(url, '-action', 'create', '-name', 'from-cli');
      assert.equal(create.status, 0, create.stderr);
      const [conn] = await client.getConnection({name: `${PARENT}/connections/from-cli`});
      assert.equal(stageOf(conn), 'PENDING_INSTALL_APP');
    });

    await t.test('deletes a repository and the connections and waits', async () => {
      const [op] = await client.deleteRepository({name: `${gh}/repositories/docs`});
      await op.promise();
      await rejectsWith(client.getRepository({name: `${gh}/repositories/docs`}), 404, 'NOT_FOUND');
      for (const name of [gh, gl]) {
        const [del] = await client.deleteConnection({name});
        await del.promise();
        await rejectsWith(client.getConnection({name}), 404, 'NOT_FOUND');
      }
      const cliDelete = connwright(url, '-action', 'delete', '-name', 'from-cli');
      assert.equal(cliDelete.status, 0, cliDelete.stderr);
      const [left] = await client.listConnections({parent: PARENT});
      assert.deepEqual(left, []);
    });

    await t.test('repositories wait for a complete installation', async () => {
      const [op] = await client.createConnection({parent: PARENT, connectionId: 'fresh', connection: {}});
      await op.promise();
      await rejectsWith(client.createRepository({
        parent: `${PARENT}/connections/fresh`, repositoryId: 'r', repository: {remoteUri: 'https://github.com/demo/r.git'},
      }), 400, 'FAILED_PRECONDITION');
    });
  } finally {
    await client.close();
    await emulator.stopEmulator(child);
  }
});

test('one emulator per port and per state file; SIGTERM saves and ends it', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cw-interop-state-'));
  const state = path.join(dir, 'state.json');
  const {child, url} = await startEmulator(['--new-state', state]);
  try {
    const again = (...args) => spawnSync(process.env.CW_EMULATOR_BINARY, args, {encoding: 'utf8', timeout: 10000});
    const port = again('--port', new URL(url).port);
    assert.equal(port.status, 1);
    assert.match(port.stderr, /Address already in use/);
    const shared = again('--state', state);
    assert.equal(shared.status, 1);
    assert.ok(shared.stderr.includes(state), shared.stderr);
    const client = clientFor(url);
    const [op] = await client.createConnection({parent: PARENT, connectionId: 'kept', connection: {}});
    await op.promise();
    await client.close();
  } finally {
    assert.equal(await emulator.stopEmulator(child), 0);
  }
  const saved = JSON.parse(fs.readFileSync(state, 'utf8'));
  assert.deepEqual(saved.connections.map(c => c.name), [`${PARENT}/connections/kept`]);
  fs.rmSync(dir, {recursive: true, force: true});
});

test('a seeded connection waiting for OAuth carries its link', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cw-interop-seed-'));
  const seed = path.join(dir, 'seed.json');
  const name = `${PARENT}/connections/waiting`;
  fs.writeFileSync(seed, JSON.stringify({connections: [
    {name, githubConfig: {}, installationState: {stage: 'PENDING_USER_OAUTH'}}]}));
  const {child, url} = await startEmulator(['--seed', seed]);
  const client = clientFor(url);
  try {
    const [conn] = await client.getConnection({name});
    assert.equal(stageOf(conn), 'PENDING_USER_OAUTH');
    assert.match(conn.installationState.actionUri, /^https:\/\//);
    const inspect = connwright(url, '-action', 'inspect', '-name', 'waiting');
    assert.equal(inspect.status, 0, inspect.stderr);
    assert.ok(inspect.stdout.includes(conn.installationState.actionUri), inspect.stdout);
  } finally {
    await client.close();
    await emulator.stopEmulator(child);
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
