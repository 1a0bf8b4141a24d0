// Lists the demo project's connections with Google's client in its default
// mode, gRPC over TLS, taking its token as Application Default Credentials
// do: from the file GOOGLE_APPLICATION_CREDENTIALS names. Run by grpc.test.js
// in a process of its own, since the CA variables are read at start-up.
//   node adc_client.js GRPC_PORT
'use strict';

const {v2} = require('@google-cloud/cloudbuild');

(async () => {
  const client = new v2.RepositoryManagerClient({apiEndpoint: 'localhost', port: Number(process.argv[2])});
  try {
    const [connections] = await client.listConnections(
        {parent: 'projects/demo-project/locations/global'}, {autoPaginate: false});
    process.stdout.write(JSON.stringify(connections.map(c => c.name)));
  } finally {
    await client.close();
  }
})().catch(err => {
  process.stderr.write(`${err.code} ${err.message}\n`);
  process.exit(1);
});
