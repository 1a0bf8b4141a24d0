// Every answer of every method holds only fields of its schema, as the
// client library's own descriptors of Cloud Build v2 (and of the
// operations, access policy and status types it uses) define them.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const test = require('node:test');
const protobuf = require('protobufjs');
const {startEmulator, stopEmulator} = require('./emulator');

const modules = path.join(__dirname, 'node_modules');
const roots = [
  '@google-cloud/cloudbuild/build/protos/protos.json',
  'google-gax/build/protos/iam_service.json',
  'google-gax/build/protos/status.json',
].map(file => protobuf.Root.fromJSON(require(path.join(modules, file))));

function lookup(name) {
  for (const root of roots) {
    const found = root.lookup(name);
    if (found) return found;
  }
  throw new Error(`no descriptor for ${name}`);
}

const AS_TEXT = new Set(['google.protobuf.Timestamp', 'google.protobuf.Duration', 'google.protobuf.FieldMask']);

// Walks `value` against message type `type`, failing at the first member
// the schema does not have.
function walk(value, type, where) {
  const name = type.fullName.slice(1);
  if (AS_TEXT.has(name)) return assert.equal(typeof value, 'string', where);
  assert.equal(typeof value, 'object', where);
  assert.ok(value !== null && !Array.isArray(value), where);
  if (name === 'google.protobuf.Any') {
    const inner = lookup(String(value['@type']).replace('type.googleapis.com/', ''));
    const {'@type': _, ...rest} = value;
    return AS_TEXT.has(inner.fullName.slice(1)) ? undefined : walk(rest, inner, `${where}<${inner.name}>`);
  }
  for (const [key, member] of Object.entries(value)) {
    const field = type.fields[key];
    assert.ok(field, `${where}.${key} is not a field of ${name}`);
    field.resolve();
    const items = field.map ? Object.values(member) : field.repeated ? member : [member];
    if (field.repeated) assert.ok(Array.isArray(member), `${where}.${key} is not a list`);
    for (const item of items) {
      if (field.resolvedType instanceof protobuf.Type) {
        walk(item, field.resolvedType, `${where}.${key}`);
      } else if (field.resolvedType instanceof protobuf.Enum) {
        assert.ok(item in field.resolvedType.values || Object.values(field.resolvedType.values).includes(item),
                  `${where}.${key}: ${item} is not a value of ${field.resolvedType.name}`);
      }
    }
  }
}

const V2 = 'google.devtools.cloudbuild.v2.';

test('every answer holds only fields of its schema', async () => {
  const {child, url} = await startEmulator(['--demo']);
  const parent = 'projects/demo-project/locations/global';
  const gh = `${parent}/connections/github-main`;
  // Sends a call with enums by name, then (when it changes nothing) by
  // number, and walks each answer, an error's too; the first answer.
  async function call(method, target, type, body, query = '') {
    const answers = [];
    const alts = method === 'GET' ? ['', '$alt=json%3Benum-encoding=int&'] : [''];
    for (const alt of alts) {
      const separator = target.includes('?') ? '&' : '?';
      const r = await fetch(`${url}/v2/${target}${separator}${alt}${query}`,
                            {method, headers: {'Content-Type': 'application/json'},
                             body: body === undefined ? undefined : JSON.stringify(body)});
      const answer = await r.json();
      if (r.status !== 200) {
        // The HTTP mapping of a google.rpc.Status adds the code's name.
        const {status, ...rpcStatus} = answer.error;
        assert.equal(typeof status, 'string');
        walk(rpcStatus, lookup('google.rpc.Status'), `${method} ${target}: error`);
      } else {
        walk(answer, lookup(type), `${method} ${target}`);
      }
      answers.push(answer);
    }
    return answers[0];
  }
  try {
    await call('GET', `${parent}/connections`, V2 + 'ListConnectionsResponse', undefined, 'pageSize=1');
    await call('POST', `${parent}/connections?connectionId=fresh`, 'google.longrunning.Operation', {});
    await call('GET', `${gh}`, V2 + 'Connection');
    await call('PATCH', `${gh}?updateMask=annotations`, 'google.longrunning.Operation', {annotations: {a: 'b'}});
    await call('GET', `${gh}:fetchLinkableRepositories`, V2 + 'FetchLinkableRepositoriesResponse', undefined, 'pageSize=1');
    await call('POST', `${gh}/repositories?repositoryId=web`, 'google.longrunning.Operation',
               {remoteUri: 'https://github.com/demo-org/web.git'});
    await call('POST', `${gh}/repositories:batchCreate`, 'google.longrunning.Operation',
               {requests: [{repositoryId: 'api', repository: {remoteUri: 'https://github.com/demo-org/api.git'}}]});
    await call('GET', `${gh}/repositories`, V2 + 'ListRepositoriesResponse', undefined, 'pageSize=1');
    await call('GET', `${gh}/repositories/web`, V2 + 'Repository');
    await call('GET', `${gh}/repositories/web:fetchGitRefs`, V2 + 'FetchGitRefsResponse');
    await call('POST', `${gh}/repositories/web:accessReadToken`, V2 + 'FetchReadTokenResponse', {});
    await call('POST', `${gh}/repositories/web:accessReadWriteToken`, V2 + 'FetchReadWriteTokenResponse', {});
    await call('POST', `${gh}:setIamPolicy`, 'google.iam.v1.Policy',
               {policy: {bindings: [{role: 'roles/viewer', members: ['user:a@example.com']}]}});
    await call('GET', `${gh}:getIamPolicy`, 'google.iam.v1.Policy');
    await call('POST', `${gh}:testIamPermissions`, 'google.iam.v1.TestIamPermissionsResponse',
               {permissions: ['cloudbuild.connections.get']});
    const op = await call('DELETE', `${gh}/repositories/api`, 'google.longrunning.Operation');
    await call('GET', op.name, 'google.longrunning.Operation');
    await call('POST', `${op.name}:cancel`, 'google.protobuf.Empty', {});
    await call('DELETE', `${parent}/connections/fresh`, 'google.longrunning.Operation');
    // Refusals: not found, a bad argument, a stale etag.
    await call('GET', `${parent}/connections/none`, V2 + 'Connection');
    await call('GET', `${gh}/repositories`, V2 + 'ListRepositoriesResponse', undefined, 'filter=name%3D1');
    await call('DELETE', `${gh}?etag=stale`, 'google.longrunning.Operation');
  } finally {
    await stopEmulator(child);
  }
});
