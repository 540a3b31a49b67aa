// Dispatch: serial queues, delayed and cancellable work, read-readiness sources and the main
// queue, as the tunnel provider uses them.
//
// Every queue is serial: one thread runs its tasks one at a time, in submission order. Queues,
// work items and sources are shared objects (std::shared_ptr); every member function may be
// called from any thread unless it says otherwise.
//
// Lifetime: a queue's thread ends and is joined when the last reference to the queue goes away.
// Work still pending then is dropped without running (its captures are destroyed). A queue may be
// released from one of its own tasks; its thread then finishes that task and ends by itself
// instead of being joined. A read source keeps its queue alive; queued tasks do not.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace asio {
class io_context;
}

namespace platform::dispatch {

// The desktop platform's quality-of-service classes. Recorded only: every queue thread runs at the
// process's normal priority.
enum class QualityOfService {
  userInteractive,
  userInitiated,
  standard,  // the platform's "default" class
  utility,
  background,
};

class WorkItem;

class Queue {
 public:
  using Task = std::function<void()>;

  // A new serial queue with its own thread, named after the label's last dot-separated part.
  static std::shared_ptr<Queue> create(std::string label,
                                       QualityOfService qos = QualityOfService::standard);

  // The process-wide main queue, created on first use and never destroyed. It runs on a thread of
  // its own, so tests can use it without parking a thread in dispatchMain().
  static std::shared_ptr<Queue> main();

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& label() const { return label_; }
  QualityOfService qualityOfService() const { return qos_; }

  // Runs the task on this queue after everything submitted before it. Never blocks, so a task may
  // submit to its own queue.
  void async(Task task);
  // Runs the item unless it has been cancelled by the time its turn comes.
  void async(std::shared_ptr<WorkItem> item);

  // Runs the task once `seconds` have passed (at once if not positive), measured on the steady
  // clock from this call. Tasks due at the same moment run in submission order.
  void asyncAfter(double seconds, Task task);
  void asyncAfter(double seconds, std::shared_ptr<WorkItem> item);

  // Runs the task on this queue and waits for it. Called from this queue's own thread it runs the
  // task inline instead of deadlocking. Must not be called from a task of another queue that this
  // queue is itself waiting for.
  void sync(const Task& task);

  // True when called from this queue's thread (inside one of its tasks).
  bool isCurrent() const;

  // The io_context that the queue's thread runs. Asynchronous operations started on it complete
  // on this queue, in turn with its tasks, which spares a thread switch for a channel whose
  // messages belong to the queue anyway. Whoever makes I/O objects on it holds the queue for as
  // long as they exist; operations still pending when the queue goes are dropped like its tasks.
  asio::io_context& ioContext();

  struct Core;  // the io_context, its timer and registered sources; shared with the thread

 private:
  Queue(std::string label, QualityOfService qos);

  const std::string label_;
  const QualityOfService qos_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
  friend class ReadSource;
};

// A task that can be cancelled before it runs. Cancelling after it started or finished changes
// nothing for that run; isCancelled() then still reports that cancel() was called, so a running
// item can poll it to stop early.
class WorkItem {
 public:
  static std::shared_ptr<WorkItem> create(std::function<void()> task);

  void cancel();
  bool isCancelled() const;

  // Runs the task on the calling thread unless cancelled. The task runs at most once however many
  // times the item is submitted or performed.
  void perform();

  explicit WorkItem(std::function<void()> task);

 private:
  std::function<void()> task_;  // consumed by the one run
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> started_{false};
};

// Watches a descriptor for readable data and runs its event handler on its queue, again and again
// while data remains readable (the handler is expected to read some of it). A new source is
// inactive: set its handlers, then activate() (or resume()).
//
// The source never owns the descriptor: it does not close it, ever; the owner closes it, usually
// from the cancel handler. cancel() stops the watching; the cancel handler then runs exactly once
// on the queue, after any event handler run in progress has returned, and no event handler runs
// after it. Dropping the last reference cancels the source. A pending cancellation keeps the
// queue alive until the cancel handler has run, so the descriptor's owner always gets to close
// it, even when every other reference to the queue is gone first.
class ReadSource {
 public:
  static std::shared_ptr<ReadSource> create(int fd, std::shared_ptr<Queue> queue);
  ~ReadSource();
  ReadSource(const ReadSource&) = delete;
  ReadSource& operator=(const ReadSource&) = delete;

  // An empty function clears the handler; runs already started finish.
  void setEventHandler(std::function<void()> handler);
  void setCancelHandler(std::function<void()> handler);

  // Starts watching. Only the first call has an effect; after cancel() none has.
  void activate();
  void resume() { activate(); }

  void cancel();
  bool isCancelled() const;

  int descriptor() const { return fd_; }
  // How many times the event handler has been run so far: lets a test tell an idle source from
  // one that keeps firing.
  std::uint64_t eventHandlerRuns() const;

  struct State;  // shared with the queue's pending handlers

 private:
  ReadSource(int fd, std::shared_ptr<Queue> queue);

  const int fd_;
  const std::shared_ptr<Queue> queue_;
  std::shared_ptr<State> state_;
};

// Parks the calling thread for good while the main queue runs its tasks; the process ends through
// exit() from some task or a signal.
[[noreturn]] void dispatchMain();

}  // namespace platform::dispatch
