// The emulator's API over gRPC: google.devtools.cloudbuild.v2.RepositoryManager,
// google.longrunning.Operations (get, cancel) and google.iam.v1.IAMPolicy, on a
// port of their own on 127.0.0.1, over plaintext HTTP/2 or TLS.
//
// Each call is turned into the HTTP request the REST side takes, as Google's
// HTTP rules bind the method (path fields into the path, the body field into
// the body, the rest into the query, all by their JSON names), served by
// Emulator::Serve, and its answer turned back: a resource into the response
// message, a Google error body into the gRPC status its "status" names, with
// its message and its details as a google.rpc.Status in
// grpc-status-details-bin. So both transports share one state and one set of
// checks, and cannot answer differently. The bearer token comes from the
// "authorization" metadata.
#pragma once

#include "emulator/emulator.h"

#include <memory>
#include <string>

namespace grpc {
class Server;
}  // namespace grpc

namespace emulator {

struct GrpcOptions {
  int port = 0;  // 0: any free port
  // Both set: serve TLS with this certificate chain and private key (PEM files).
  std::string tlsCertFile{};
  std::string tlsKeyFile{};
};

class GrpcServer {
 public:
  // Serves `emulator`, which must outlive this server.
  GrpcServer(Emulator& emulator, const GrpcOptions& options);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // False when the server could not start (error() says why); port() is 0 then.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https://..." with TLS): HTTP/2, no trailing slash.
  std::string url() const;
  // "127.0.0.1:PORT", the endpoint a gRPC client dials.
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stops taking calls and waits for those under way (a held one is let go
  // by Emulator::Stop). Idempotent.
  void Stop();

  struct Services;  // the generated services' implementations

 private:
  std::string error_;
  int port_ = 0;
  bool tls_ = false;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace emulator
