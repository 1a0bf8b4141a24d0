// The emulator's request handling, fed what a local client could send: a
// REST request (method, target and body) or the bytes of a gRPC
// ListRepositoriesRequest, served on a fresh demo state with one linked
// repository. Every request gets an answer: a status and a JSON body.
#include "emulator/emulator.h"
#include "emulator/util.h"
#if CW_EMULATOR_GRPC
#include "emulator/proto/cloudbuild.pb.h"
#endif
#include "fuzz/fuzz_check.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr const char* kConnection =
    "projects/demo-project/locations/global/connections/github-main";

void checkReply(const emulator::LocalReply& reply, std::string_view request) {
  FUZZ_CHECK(reply.status >= 200 && reply.status < 600, request);
  // The API answers JSON, the token and metadata endpoints too, or text.
  [[maybe_unused]] auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
}

#if CW_EMULATOR_GRPC
// The REST request a gRPC ListRepositories call becomes: its HTTP rule is
// GET /v2/{parent=projects/*/locations/*/connections/*}/repositories.
emulator::LocalRequest fromGrpc(std::string_view bytes) {
  google::devtools::cloudbuild::v2::ListRepositoriesRequest request;
  if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return {};
  std::string target = "/v2/" + emulator::util::PercentEncode(request.parent(), "/") +
                       "/repositories?filter=" + emulator::util::PercentEncode(request.filter());
  if (request.page_size() != 0) target += "&pageSize=" + std::to_string(request.page_size());
  if (!request.page_token().empty())
    target += "&pageToken=" + emulator::util::PercentEncode(request.page_token());
  return {.method = "GET", .target = std::move(target)};
}

#else
// A build without gRPC has no messages to decode: those inputs are skipped.
emulator::LocalRequest fromGrpc(std::string_view) { return {}; }
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  emulator::LocalRequest request;
  if (data[0] % 2 == 1) {
    request = fromGrpc(input);
    if (request.method.empty()) return 0;
  } else {
    // "METHOD TARGET\nBODY"; a target without a method is a GET.
    const std::size_t eol = input.find('\n');
    std::string_view line = input.substr(0, eol);
    const std::size_t space = line.find(' ');
    request.method = space == std::string_view::npos ? "GET" : std::string(line.substr(0, space));
    request.target = std::string(space == std::string_view::npos ? line : line.substr(space + 1));
    if (eol != std::string_view::npos) request.body = std::string(input.substr(eol + 1));
    if (!request.target.starts_with('/')) return 0;
  }

  // A fresh state for every input, so that a finding replays alone.
  emulator::Emulator emu({.compressReplies = false});
  if (!emu.ok()) return 0;
  if (!emu.LoadSeed(emulator::Emulator::DemoSeed())) std::abort();
  auto linked =
      emu.Serve({.method = "POST",
                 .target = std::string("/v2/") + kConnection + "/repositories?repositoryId=r",
                 .body = R"({"remoteUri": "https://github.com/demo-org/web.git"})"});
  FUZZ_CHECK(linked.status == 200, linked.body);
  checkReply(emu.Serve(request), request.method + " " + request.target);
  return 0;
}
