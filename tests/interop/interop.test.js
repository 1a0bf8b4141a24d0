// Google's own Node.js client for Cloud Build v2 (REST transport) drives
// connwright-emulator through a whole session, and connwright works on the
// same state beside it: both must see one service.
//
// Run by tests/interop/run, which installs the client from the lock file and
// passes the two binaries in CW_EMULATOR_BINARY and CW_BINARY.
'use strict';

const assert = require('node:assert/strict');
const {spawn, spawnSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const {v2, protos} = require('@google-cloud/cloudbuild');
const {OAuth2Client} = require('google-auth-library');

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

// Starts the emulator and resolves with its URL once it prints it.
function startEmulator(args) {
  const child = spawn(process.env.CW_EMULATOR_BINARY, ['--port', '0', '--token', TOKEN, ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.on('error', reject);
    child.on('exit', code => reject(new Error(`the emulator exited with ${code}: ${out}`)));
    child.stdout.on('data', chunk => {
      out += chunk;
      const m = /^listening on (\S+)\n/m.exec(out);
      if (m) resolve({child, url: m[1]});
    });
  });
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

async function advanceInstallation(url, name) {
  const r = await fetch(`${url}/emulator/v1/${name}:advanceInstallation`, {method: 'POST', body: ''});
  const body = await r.text();
  assert.equal(r.status, 200, body);
  return JSON.parse(body);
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
      const advanced = await advanceInstallation(url, gh);
      assert.equal(stageOf(advanced), 'COMPLETE');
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
    child.removeAllListeners('exit');
    child.kill('SIGTERM');
  }
});
