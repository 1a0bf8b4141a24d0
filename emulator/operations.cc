// Long-running operations: every write of the API answers one. They end at
// once, or after Options::operationDelay so that a client's polling is
// exercised; the change itself is applied when the write is accepted, and
// the resource reads as reconciling until its operation ends.
#include "emulator/emulator_internal.h"

#include <algorithm>

namespace emulator::internal {

namespace {

constexpr const char* kMetadataType =
    "type.googleapis.com/google.devtools.cloudbuild.v2.OperationMetadata";

void endOperation(State& state, StoredOperation& op) {
  op.operation["done"] = true;
  op.operation["metadata"]["endTime"] = rfc3339Now();
  if (!op.error.is_null()) op.operation["error"] = op.error;
  if (!op.operation.contains("error")) op.operation["response"] = op.response;
  state.SetReconciling(op.target, false);
  state.Changed();
}

StoredOperation* findOperation(State& state, const std::string& name) {
  auto it = std::find_if(state.operations.begin(), state.operations.end(),
                         [&](const StoredOperation& op) { return op.operation["name"] == name; });
  return it == state.operations.end() ? nullptr : &*it;
}

}  // namespace

json State::StartOperation(const ConnectionName& where, const std::string& target, const char* verb,
                           json response) {
  StoredOperation op;
  op.operation = {
      {"name", where.Parent() + "/operations/operation-" + std::to_string(++operationCount)},
      {"metadata",
       {{"@type", kMetadataType},
        {"createTime", rfc3339Now()},
        {"target", target},
        {"verb", verb},
        {"apiVersion", "v2"}}}};
  op.response = std::move(response);
  op.target = target;
  op.due = std::chrono::steady_clock::now() + operationDelay;
  operations.push_back(std::move(op));
  StoredOperation& stored = operations.back();
  if (operationDelay.count() <= 0) {
    endOperation(*this, stored);
  } else {
    SetReconciling(target, true);
    Changed();
  }
  return stored.operation;
}

void State::Settle() {
  const auto now = std::chrono::steady_clock::now();
  for (StoredOperation& op : operations) {
    if (!op.operation.value("done", false) && op.due <= now) endOperation(*this, op);
  }
}

void State::SetReconciling(const std::string& target, bool reconciling) {
  json* resource = FindResource(target);
  if (resource == nullptr) return;
  // Google leaves a false boolean out.
  if (reconciling) {
    (*resource)["reconciling"] = true;
  } else {
    resource->erase("reconciling");
  }
}

Reply GetOperation(State& state, const ApiCall& call) {
  StoredOperation* op = findOperation(state, call.OperationName());
  if (op == nullptr) return errorReply(404, "operation " + call.OperationName() + " not found");
  return jsonReply(op->operation);
}

// Ends a running operation with CANCELLED. What it changed stays changed:
// the emulator applies a write when it accepts it, as a service does whose
// cancellation came too late.
Reply CancelOperation(State& state, const ApiCall& call) {
  auto body = parseBody(call);
  if (auto* refused = std::get_if<Reply>(&body)) return *refused;
  StoredOperation* op = findOperation(state, call.OperationName());
  if (op == nullptr) return errorReply(404, "operation " + call.OperationName() + " not found");
  if (!op->operation.value("done", false)) {
    op->operation["metadata"]["requestedCancellation"] = true;
    op->operation["error"] = {{"code", 1}, {"message", "the operation was cancelled"}};
    endOperation(state, *op);
  }
  return jsonReply(json::object());
}

}  // namespace emulator::internal
