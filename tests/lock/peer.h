// A second process for tests of locks between processes: forked from the test with a list of
// steps, it starts its own engine and runs one step per request, answering with the step's
// 32-bit result. Each process works on its own copy of the variables the steps capture.
//
// Fork only while no data or index file is open in the test: an open file description would
// be shared with the child, and with it the locks that belong to it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/engine_state.h"
#include "tavrin.h"

namespace tavrin_test {

class Peer {
 public:
  using Step = std::function<int32_t()>;
  // What run() answers when the peer did not answer in time or went away.
  static constexpr int32_t kNoAnswer = INT32_MIN;

  explicit Peer(std::vector<Step> steps) : steps_(std::move(steps)) {
    signal(SIGPIPE, SIG_IGN);  // a peer that went away shows as a failed request instead
    for (int slot = 0; slot < tavrin::kRegistrySlots && tavrin::registry_exists(); ++slot) {
      if (tavrin::registry_handle_at(slot) != 0) {
        ADD_FAILURE() << "a peer is forked while a file is open";
        return;
      }
    }
    int down[2], up[2];
    if (pipe(down) != 0) return;
    if (pipe(up) != 0) {
      ::close(down[0]);
      ::close(down[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      // Pipes of peers forked before this one would otherwise stay open here, and those
      // peers would not see their request pipe close.
      for (int fd : parent_ends()) ::close(fd);
      serve(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    if (pid_ < 0) {
      ::close(down[1]);
      ::close(up[0]);
      return;
    }
    to_peer_ = down[1];
    from_peer_ = up[0];
    parent_ends().push_back(to_peer_);
    parent_ends().push_back(from_peer_);
  }

  ~Peer() {
    if (pid_ <= 0) return;
    std::vector<int> &ends = parent_ends();
    std::erase(ends, to_peer_);
    std::erase(ends, from_peer_);
    ::close(to_peer_);
    ::close(from_peer_);
    // The peer ends when its request pipe closes; one stuck in a step is ended.
    for (int i = 0; i < 1000; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  // Ends the peer at once, wherever it is, as a crash of its machine's process would: its
  // files close with it, and with them the locks it held.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::vector<int> &ends = parent_ends();
    std::erase(ends, to_peer_);
    std::erase(ends, from_peer_);
    ::close(to_peer_);
    ::close(from_peer_);
    pid_ = -1;
  }

  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  // Runs step number `step` in the peer and gives its result.
  int32_t run(uint32_t step) {
    start(step);
    return result();
  }
  // The two halves of run, so that several peers can run a step at the same time.
  void start(uint32_t step) {
    if (pid_ <= 0 || write(to_peer_, &step, sizeof step) != sizeof step) {
      ADD_FAILURE() << "the peer cannot be reached";
    }
  }
  int32_t result(int timeout_ms = 30000) {
    if (pid_ <= 0) return kNoAnswer;
    struct pollfd pfd = {from_peer_, POLLIN, 0};
    int32_t value = kNoAnswer;
    if (poll(&pfd, 1, timeout_ms) != 1 || read(from_peer_, &value, sizeof value) != sizeof value) {
      ADD_FAILURE() << "the peer gave no answer";
      return kNoAnswer;
    }
    return value;
  }

 private:
  // The test's ends of the pipes of every peer alive.
  static std::vector<int> &parent_ends() {
    static std::vector<int> ends;
    return ends;
  }

  // The child: the engine state copied from the test is dropped and started anew (no file is
  // open, so nothing is closed), then steps run until the request pipe closes.
  [[noreturn]] void serve(int requests, int answers) {
    XbPack exit_pack{EXIT_XB, 0};
    engine_call(&exit_pack);
    InitPack init{INIT_XB, 0, 40, 0, 0, 0, nullptr};
    int32_t started = engine_call(&init);
    uint32_t step = 0;
    while (read(requests, &step, sizeof step) == sizeof step) {
      int32_t value = started != 0 ? started : step < steps_.size() ? steps_[step]() : kNoAnswer;
      if (write(answers, &value, sizeof value) != sizeof value) break;
    }
    _exit(0);
  }

  std::vector<Step> steps_;
  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
};

}  // namespace tavrin_test
