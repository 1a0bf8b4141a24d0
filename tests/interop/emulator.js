// Starting connwright-emulator for the interop tests.
'use strict';

const {spawn} = require('node:child_process');

// Starts the emulator and resolves with the child, its REST URL and its gRPC
// URL once it prints them.
function startEmulator(args) {
  const child = spawn(process.env.CW_EMULATOR_BINARY, ['--port', '0', '--grpc-port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.on('error', reject);
    child.on('exit', code => reject(new Error(`the emulator exited with ${code}: ${out}`)));
    child.stdout.on('data', chunk => {
      out += chunk;
      const m = /^listening on (\S+) \(REST\) and (\S+) \(gRPC\)\n/m.exec(out);
      if (m) resolve({child, url: m[1], grpcUrl: m[2]});
    });
  });
}

// Stops a started emulator and resolves with its exit code.
function stopEmulator(child) {
  child.removeAllListeners('exit');
  if (child.exitCode !== null) return Promise.resolve(child.exitCode);
  return new Promise(resolve => {
    child.on('exit', code => resolve(code));
    child.kill('SIGTERM');
  });
}

module.exports = {startEmulator, stopEmulator};
