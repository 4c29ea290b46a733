// Several stops at once, each on a thread of its own, raced many times in
// child processes: each child must end with exactly one status line on
// standard error, the exit status of that line and, on standard output,
// the records of the stop that won and of no other.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <omp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tx4::test {

// One way of stopping: its status, the standard-output records it writes
// (each line with its line end) and the action that stops. The action calls
// `go` when it is ready to stop; `go` returns when all are released.
struct Stopper {
  int status;
  std::string records;
  std::function<void(const std::function<void()>& go)> stop;
  // Runs on the main thread, as the entry point does, instead of a thread
  // of its own.
  bool onMainThread = false;
};

struct ChildEnd {
  bool timedOut = false;
  int waitStatus = 0;
  std::string out, err;
};

// Runs `body` in a forked child with standard output and standard error
// captured; the child ends with 0 if `body` returns. A child still running
// after `timeoutSeconds` is killed and reported as timed out.
inline ChildEnd runInChild(const std::function<void()>& body, int timeoutSeconds = 30) {
  ChildEnd end;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return end;
  }
  std::fflush(nullptr);  // nothing of this process's buffers may reach the child's streams
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return end;
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    body();
    std::_Exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&end.out, &end.err};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  ::waitpid(pid, &end.waitStatus, 0);
  return end;
}

// Releases every stopper at once, the one numbered `late` (if any) after
// `delay`, and never returns normally: a stop ends the process.
[[noreturn]] inline void raceStops(const std::vector<Stopper>& stoppers, std::size_t late,
                                   std::chrono::microseconds delay) {
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::function<void()> onMain;
  // A stop on the main thread asks the OpenMP run-time for its level, which
  // starts the run-time again in a forked child. The program's entry point
  // starts it before any other thread runs, and so does this: a thread that
  // ended the child while the run-time was starting could leave its
  // registration file in /dev/shm empty, and a later process given the same
  // pid would crash reading it.
  for (const Stopper& s : stoppers)
    if (s.onMainThread) (void)omp_get_level();
  for (std::size_t i = 0; i < stoppers.size(); ++i) {
    const Stopper& s = stoppers[i];
    const auto start = [&go, &s, wait = i == late ? delay : std::chrono::microseconds(0)] {
      s.stop([&go, wait] {
        while (!go.load()) std::this_thread::yield();
        const auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
        }
      });
    };
    if (s.onMainThread) {
      onMain = start;
      continue;
    }
    threads.emplace_back([&ready, start] {
      ready.fetch_add(1);
      start();
    });
  }
  while (ready.load() != static_cast<int>(threads.size())) std::this_thread::yield();
  go.store(true);
  if (onMain) onMain();
  for (std::thread& t : threads) t.join();
  std::_Exit(99);  // no stop ended the process
}

// Races the stoppers `repetitions` times, each time in a new child process
// that first runs `prepare`, and checks every child's end. Stops that take
// different times to reach their guard still meet at some offset: the
// repetitions hold back each stopper in turn by a delay that grows in steps
// of 8 microseconds up to 120.
inline void expectOneStopPerProcess(const std::vector<Stopper>& stoppers, int repetitions,
                                    const std::function<void()>& prepare = {}) {
  for (int r = 0; r < repetitions; ++r) {
    const ChildEnd end = runInChild([&] {
      if (prepare) prepare();
      const std::size_t n = stoppers.size();
      raceStops(stoppers, static_cast<std::size_t>(r) % n, std::chrono::microseconds(r / static_cast<int>(n) % 16 * 8));
    });
    ASSERT_FALSE(end.timedOut) << "the child hung; standard error so far: " << end.err;
    ASSERT_TRUE(WIFEXITED(end.waitStatus)) << "wait status " << end.waitStatus << ", standard error: " << end.err;
    const Stopper* winner = nullptr;
    for (const Stopper& s : stoppers)
      if (end.err == std::to_string(s.status) + "\n") winner = &s;
    ASSERT_NE(winner, nullptr) << "repetition " << r << ": standard error is not one status line:\n" << end.err;
    ASSERT_EQ(WEXITSTATUS(end.waitStatus), winner->status & 255) << "repetition " << r;
    ASSERT_EQ(end.out, winner->records) << "repetition " << r << ", status " << winner->status;
  }
}

}  // namespace tx4::test
