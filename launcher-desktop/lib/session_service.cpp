/*
 * Makes the session manager that setup, forwarding and shutdown share, and lets it exist just once
 * per data directory. Creation goes from the "locks" directory to the lock file to an exclusive
 * lock, and a failure at one step ends it there. The lock then moves into the returned object and
 * lives as long as that object is shared.
 */
#include "lib/session_service.hpp"

#include <sys/stat.h>

#include "os/file_lock.hpp"
#include "os/managed_path.hpp"

namespace launcher::desktop {
namespace {

// The manager without launches: it holds the lock and publishes nothing, so its table stays empty.
class LockedSessionTable : public SessionService {
 public:
  explicit LockedSessionTable(os::FileLock lock)
      : lock_(std::move(lock)), events_(runtime::Broadcast<SessionEvent>::open(session_event_capacity)) {}

  runtime::Broadcast<SessionEvent>::Receiver subscribe() const override { return events_.subscribe(); }
  std::vector<Session> running_sessions() override { return {}; }
  Result<void> stop_session(std::string_view) override {
    return fail(codes::SESSION_NOT_RUNNING, "Esta sessão não está mais em execução.");
  }

 private:
  os::FileLock lock_;
  runtime::Broadcast<SessionEvent>::Sender events_;
};

// `lstat` does not follow links, so a symbolic link under this name counts as an existing entry
// and goes to the open, even when its target is gone.
Result<managed_path::OpenFile> open_lock_file(const std::filesystem::path& locks) {
  struct stat entry {};
  if (::lstat((locks / "sessions.lock").c_str(), &entry) != 0)
    return managed_path::create_new_file(locks, "sessions.lock");
  return managed_path::open_regular_file(locks / "sessions.lock", false);
}

}  // namespace

Result<std::shared_ptr<SessionService>> create_session_manager(const std::filesystem::path& data_dir) {
  auto locks = managed_path::create_dir_all(data_dir, "locks");
  if (!locks) return std::unexpected(locks.error());
  auto file = open_lock_file(*locks);
  if (!file) return std::unexpected(file.error());
  // This attempt does not wait: a second instance gets its refusal at once.
  auto lock = os::FileLock::try_lock_exclusive(std::move(*file));
  if (!lock) return fail(codes::SESSION_MANAGER_RUNNING, "Outra instância do aplicativo está gerenciando as sessões.");
  return std::make_shared<LockedSessionTable>(std::move(*lock));
}

}  // namespace launcher::desktop
