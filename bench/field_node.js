// Google's Node.js Cloud Build client fetching one connection, for
// bench/field: node field_node.js NAME [TOKEN]. With a token it sends that
// token; without one it finds credentials the way the client always does
// (GOOGLE_APPLICATION_CREDENTIALS, then the metadata server). The API is
// where CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD points; the OAuth token
// endpoint where BENCH_OAUTH2_TOKEN_URL does, since the client does not read
// an authorized user's token_uri.
'use strict';
const path = require('node:path');
const modules = path.join(__dirname, '..', 'tests', 'interop', 'node_modules');
const {v2} = require(path.join(modules, '@google-cloud', 'cloudbuild'));
const {GoogleAuth, OAuth2Client} = require(path.join(modules, 'google-auth-library'));

async function main() {
  const [name, token] = process.argv.slice(2);
  const api = new URL(process.env.CLOUDSDK_API_ENDPOINT_OVERRIDES_CLOUDBUILD);
  const options = {apiEndpoint: api.hostname, port: Number(api.port), fallback: true};
  if (token) {
    options.authClient = new OAuth2Client();
    options.authClient.setCredentials({access_token: token});
  } else {
    options.auth = new GoogleAuth({
      scopes: ['https://www.googleapis.com/auth/cloud-platform'],
      // Known already: otherwise an external account's project is looked up
      // at Google's resource manager.
      projectId: process.env.BENCH_PROJECT,
      clientOptions: {endpoints: {oauth2TokenUrl: process.env.BENCH_OAUTH2_TOKEN_URL}},
    });
  }
  const client = new v2.RepositoryManagerClient(options);
  const [connection] = await client.getConnection({name});
  await client.close();
  if (connection.name !== name) throw new Error(`got ${connection.name}`);
}

main().catch(err => {
  // The message only: an error object may hold the request and its token.
  console.error(`field_node.js: ${err.message}`);
  process.exit(1);
});
