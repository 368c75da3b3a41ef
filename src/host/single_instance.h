#pragma once
// One running copy per user: the first start holds an exclusive lock on
// "<identifier>.lock" in the user's runtime folder ($XDG_RUNTIME_DIR) and
// listens on the UNIX socket "<identifier>.sock" beside it; a later start
// finds the lock taken, connects, sends its command line and working
// folder, waits for the answer and ends. Both sides check that the peer
// runs under their own user id, so another user can neither hand over to
// us nor pose as the running copy.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vm::host {

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  // Takes the lock in `runtime_dir`, or hands `argv` and `cwd` over to the
  // copy that holds it. A null result means the hand-over succeeded and
  // this copy should end. Fails when neither works (a runtime folder we
  // cannot use, a socket path that is too long, a running copy that does
  // not answer).
  static vm::Result<std::unique_ptr<SingleInstance>> acquire(std::string_view runtime_dir,
                                                             std::string_view identifier,
                                                             const std::vector<std::string>& argv,
                                                             std::string_view cwd);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts answering later copies on the default GLib main context; each
  // accepted hand-over calls `handler` there.
  void listen(Handler handler);

  // The folder used when $XDG_RUNTIME_DIR is unset: a private folder of
  // this user in the temporary folder, created if missing.
  static vm::Result<std::string> default_runtime_dir();

 private:
  SingleInstance(int lock_fd, int listen_fd, std::string socket_path);
  static int on_ready(int fd, unsigned condition, void* self);
  void accept_one();

  int lock_fd_;
  int listen_fd_;
  std::string socket_path_;
  unsigned source_ = 0;
  Handler handler_;
};

}  // namespace vm::host
