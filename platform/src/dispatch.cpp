#include "platform/dispatch.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/system_log.h"
#include "thread_annotations.h"

namespace platform::dispatch {

using SteadyClock = std::chrono::steady_clock;

struct Queue::Core {
  Core() : work(asio::make_work_guard(io)), timer(io) {}
  ~Core();

  void scheduleDelayed(SteadyClock::time_point due, Task task);
  void rearmTimer();
  void runDueTasks();

  // Declared first so that it is destroyed last: the timer and the sources' streams belong to it.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;

  // Touched only on the queue's thread, or after it has ended.
  asio::steady_timer timer;
  std::multimap<SteadyClock::time_point, Task> delayed;  // equal keys keep submission order

  vantorq::Mutex sourcesMutex;
  std::set<ReadSource::State*> sources GUARDED_BY(sourcesMutex);  // sources holding a stream
};

struct ReadSource::State : std::enable_shared_from_this<State> {
  State(int descriptor, Queue::Core* queueCore) : fd(descriptor), core(queueCore) {}
  ~State() { releaseStream(); }

  // All of these run on the queue's thread.
  void start();
  void arm();
  void armIfIdle();
  void onReady(bool readable);
  void finish();
  void releaseStream();
  bool readableNow() const;

  const int fd;
  Queue::Core* const core;  // outlives every task of the queue, which is where it is used

  vantorq::Mutex mutex;
  std::shared_ptr<const std::function<void()>> eventHandler GUARDED_BY(mutex);
  std::function<void()> cancelHandler GUARDED_BY(mutex);

  std::atomic<bool> activated{false};
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint64_t> handlerRuns{0};

  // Touched only on the queue's thread, or by the queue's end after its thread has ended.
  std::unique_ptr<asio::posix::stream_descriptor> stream;
  bool armed = false;
  bool finished = false;
};

// ---- Queue ----------------------------------------------------------------------------------

Queue::Core::~Core() {
  // Runs once the thread has ended. Sources still watching let go of their descriptors here,
  // before the io_context goes, so that nothing closes them.
  std::set<ReadSource::State*> remaining;
  {
    vantorq::MutexLock lock(sourcesMutex);
    remaining.swap(sources);
  }
  for (auto* state : remaining) state->releaseStream();
}

void Queue::Core::scheduleDelayed(SteadyClock::time_point due, Task task) {
  delayed.emplace(due, std::move(task));
  rearmTimer();
}

void Queue::Core::rearmTimer() {
  if (delayed.empty()) {
    timer.cancel();
    return;
  }
  // Moving the expiry cancels the waits already made; a wait that completed before that still runs
  // and finds nothing due, so extra wake-ups are harmless.
  timer.expires_at(delayed.begin()->first);
  timer.async_wait([this](const asio::error_code& ec) {
    if (ec != asio::error::operation_aborted) runDueTasks();
  });
}

void Queue::Core::runDueTasks() {
  const auto now = SteadyClock::now();
  while (!delayed.empty() && delayed.begin()->first <= now && !io.stopped()) {
    auto task = std::move(delayed.begin()->second);
    delayed.erase(delayed.begin());
    task();
  }
  if (!io.stopped()) rearmTimer();
}

namespace {

std::string threadNameFor(const std::string& label) {
  // Linux allows 15 bytes; the last part of a reverse-DNS label says the most.
  auto dot = label.rfind('.');
  std::string name = dot == std::string::npos ? label : label.substr(dot + 1);
  if (name.empty()) name = "queue";
  return name.substr(0, 15);
}

}  // namespace

Queue::Queue(std::string label, QualityOfService qos)
    : label_(std::move(label)), qos_(qos), core_(std::make_shared<Core>()) {
  // The thread shares the core, so a queue released from its own thread can let the thread end by
  // itself (see ~Queue).
  thread_ = std::thread([core = core_, name = threadNameFor(label_)] {
    pthread_setname_np(pthread_self(), name.c_str());
    core->io.run();
  });
}

std::shared_ptr<Queue> Queue::create(std::string label, QualityOfService qos) {
  return std::shared_ptr<Queue>(new Queue(std::move(label), qos));
}

std::shared_ptr<Queue> Queue::main() {
  // Deliberately never destroyed: tasks may still run on it while the process exits.
  static auto* mainQueue =
      new std::shared_ptr<Queue>(create("main", QualityOfService::userInteractive));
  return *mainQueue;
}

Queue::~Queue() {
  core_->work.reset();
  core_->io.stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Released by one of its own tasks: the thread ends once that task returns.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Queue::async(Task task) {
  asio::post(core_->io, std::move(task));
}

void Queue::async(std::shared_ptr<WorkItem> item) {
  asio::post(core_->io, [item = std::move(item)] { item->perform(); });
}

void Queue::asyncAfter(double seconds, Task task) {
  const auto due = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                            std::chrono::duration<double>(std::max(seconds, 0.0)));
  asio::post(core_->io, [core = core_.get(), due, task = std::move(task)]() mutable {
    core->scheduleDelayed(due, std::move(task));
  });
}

void Queue::asyncAfter(double seconds, std::shared_ptr<WorkItem> item) {
  asyncAfter(seconds, [item = std::move(item)] { item->perform(); });
}

void Queue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  async([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

bool Queue::isCurrent() const {
  return thread_.get_id() == std::this_thread::get_id();
}

asio::io_context& Queue::ioContext() {
  return core_->io;
}

// ---- WorkItem -------------------------------------------------------------------------------

WorkItem::WorkItem(std::function<void()> task) : task_(std::move(task)) {}

std::shared_ptr<WorkItem> WorkItem::create(std::function<void()> task) {
  return std::make_shared<WorkItem>(std::move(task));
}

void WorkItem::cancel() {
  cancelled_.store(true);
}

bool WorkItem::isCancelled() const {
  return cancelled_.load();
}

void WorkItem::perform() {
  if (cancelled_.load() || started_.exchange(true)) return;
  auto task = std::move(task_);
  task_ = nullptr;
  if (task) task();
}

// ---- ReadSource -----------------------------------------------------------------------------

void ReadSource::State::start() {
  if (cancelled.load() || stream) return;
  auto candidate = std::make_unique<asio::posix::stream_descriptor>(core->io);
  asio::error_code ec;
  candidate->assign(fd, ec);
  if (ec) {
    // Such a source never fires; its cancellation still runs the cancel handler.
    systemLog("dispatch: cannot watch descriptor " + std::to_string(fd) + ": " + ec.message());
    return;
  }
  stream = std::move(candidate);
  {
    vantorq::MutexLock lock(core->sourcesMutex);
    core->sources.insert(this);
  }
  armIfIdle();
}

void ReadSource::State::armIfIdle() {
  if (armed || !stream || cancelled.load()) return;
  {
    vantorq::MutexLock lock(mutex);
    if (!eventHandler) return;  // setEventHandler arms again
  }
  arm();
}

void ReadSource::State::arm() {
  armed = true;
  // The reactor is edge-triggered: data that was already waiting, or that arrived between the
  // handler's last read and this wait, raises no new edge. Run the handler again at once then,
  // without a wait.
  if (readableNow()) {
    asio::post(stream->get_executor(), [self = shared_from_this()] { self->onReady(true); });
    return;
  }
  // A completed wait is only a hint (the reactor may complete it without data): look again.
  stream->async_wait(
      asio::posix::stream_descriptor::wait_read,
      [self = shared_from_this()](const asio::error_code&) { self->onReady(false); });
}

// `readable`: a poll has just seen data, so there is no need to look again.
void ReadSource::State::onReady(bool readable) {
  armed = false;
  if (cancelled.load() || !stream) return;
  if (!readable && !readableNow()) {
    arm();
    return;
  }
  std::shared_ptr<const std::function<void()>> handler;
  {
    vantorq::MutexLock lock(mutex);
    handler = eventHandler;
  }
  if (!handler) return;  // idle until a handler is set
  handlerRuns.fetch_add(1);
  (*handler)();
  if (!cancelled.load() && stream) arm();
}

void ReadSource::State::finish() {
  if (finished) return;
  finished = true;
  if (stream) {
    vantorq::MutexLock lock(core->sourcesMutex);
    core->sources.erase(this);
  }
  releaseStream();
  std::shared_ptr<const std::function<void()>> event;
  std::function<void()> onCancel;
  {
    vantorq::MutexLock lock(mutex);
    event = std::move(eventHandler);
    onCancel = std::move(cancelHandler);
    eventHandler = nullptr;
    cancelHandler = nullptr;
  }
  event.reset();
  if (onCancel) onCancel();
}

void ReadSource::State::releaseStream() {
  if (!stream) return;
  asio::error_code ignored;
  stream->cancel(ignored);
  stream->release();  // deregisters without closing: the descriptor is never ours
  stream.reset();
}

bool ReadSource::State::readableNow() const {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

ReadSource::ReadSource(int fd, std::shared_ptr<Queue> queue)
    : fd_(fd), queue_(std::move(queue)), state_(std::make_shared<State>(fd, queue_->core_.get())) {}

std::shared_ptr<ReadSource> ReadSource::create(int fd, std::shared_ptr<Queue> queue) {
  return std::shared_ptr<ReadSource>(new ReadSource(fd, std::move(queue)));
}

ReadSource::~ReadSource() {
  cancel();
}

void ReadSource::setEventHandler(std::function<void()> handler) {
  std::shared_ptr<const std::function<void()>> stored;
  if (handler) stored = std::make_shared<const std::function<void()>>(std::move(handler));
  const bool arming = stored != nullptr;
  {
    vantorq::MutexLock lock(state_->mutex);
    state_->eventHandler = std::move(stored);
  }
  if (arming) queue_->async([state = state_] { state->armIfIdle(); });
}

void ReadSource::setCancelHandler(std::function<void()> handler) {
  vantorq::MutexLock lock(state_->mutex);
  state_->cancelHandler = std::move(handler);
}

void ReadSource::activate() {
  if (state_->cancelled.load() || state_->activated.exchange(true)) return;
  queue_->async([state = state_] { state->start(); });
}

void ReadSource::cancel() {
  if (state_->cancelled.exchange(true)) return;
  // The pending cancellation holds the queue, so the cancel handler (which usually closes the
  // descriptor) runs even when everything else lets the queue go first.
  queue_->async([state = state_, queue = queue_] { state->finish(); });
}

bool ReadSource::isCancelled() const {
  return state_->cancelled.load();
}

std::uint64_t ReadSource::eventHandlerRuns() const {
  return state_->handlerRuns.load();
}

// ---- dispatchMain ---------------------------------------------------------------------------

void dispatchMain() {
  Queue::main();
  for (;;) ::pause();
}

}  // namespace platform::dispatch
