#include "catalog/operation_gate.hpp"

namespace launcher {
namespace {

LauncherError app_closing() { return {codes::APP_CLOSING, "O aplicativo está encerrando as operações em andamento."}; }

}  // namespace

Result<OperationGate::Guard> OperationGate::begin_operation() {
  if (closing_.load()) return std::unexpected(app_closing());
  // Neither waits without a stop signal nor a deadline can fail.
  auto guard = lock_.read(runtime::StopSignal{}).value();
  // A command that queued behind the shutdown gets the lock only once the shutdown lets go of it.
  if (closing_.load()) return std::unexpected(app_closing());
  return guard;
}

OperationGate::Guard OperationGate::close() {
  closing_.store(true);
  return lock_.write(runtime::StopSignal{}).value();
}

}  // namespace launcher
