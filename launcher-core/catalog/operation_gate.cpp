#include "catalog/operation_gate.hpp"

namespace launcher {

LauncherError app_closing_error() {
  return {codes::APP_CLOSING, "O aplicativo está encerrando as operações em andamento."};
}

Result<OperationGuard> OperationGate::begin_operation() const {
  // Neither waits without a stop signal nor a deadline can fail.
  auto guard = lock_->read(runtime::StopSignal{}).value();
  if (state_->load() != 0) return std::unexpected(app_closing_error());
  return guard;
}

}  // namespace launcher
