/*
 * Exercises serial queues, cancellable work items and descriptor watchers against real threads and
 * local sockets. Tests submit work from their own thread, let it run on a queue thread, and bring
 * results back through atomics, Recorded, promises, or a closing sync that runs behind earlier
 * tasks. Socket tests write to one end of a SocketPair and let a ReadSource on the other end call
 * a handler. Lifetime tests compare thread and descriptor counts with values taken at the start.
 * Handlers capture locals by reference, so a test has to drain or cancel its work before those
 * locals go.
 */
#include "platform/dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/process_resources.h"

namespace {

using platform::dispatch::Queue;
using platform::dispatch::ReadSource;
using platform::dispatch::WorkItem;
using platform::testing::baselineThreadCount;
using platform::testing::descriptorCount;
using platform::testing::eventually;
using platform::testing::threadCount;
using namespace std::chrono_literals;

// A connected pair of local datagram sockets, like the tunnel's; closed by the test itself.
struct SocketPair {
  // The reading end is made non-blocking, so a handler that finds the socket empty returns instead
  // of stalling its queue. A failed socketpair throws before there is anything to close.
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    reader = fds[0];
    writer = fds[1];
    ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
  }
  // Runs after the test's own checks with isOpen, so those checks see whether something else
  // closed the reader first.
  ~SocketPair() {
    ::close(reader);
    ::close(writer);
  }
  // ASSERT_EQ needs a function returning void. On failure it leaves just this function, and the
  // calling test carries on.
  void send(const std::string& text) const {
    ASSERT_EQ(::send(writer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  // One datagram, or an empty text when none waits.
  std::string receive() const {
    // A datagram longer than 256 bytes would be cut short here; the texts sent by these tests are
    // far shorter.
    char buffer[256];
    const ssize_t n = ::recv(reader, buffer, sizeof buffer, MSG_DONTWAIT);
    // An error, an empty socket and a zero-length datagram all give an empty text, so tests must
    // send non-empty datagrams to tell them apart.
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  int reader = -1;
  int writer = -1;
};

// F_GETFD fails on a closed number and changes nothing on an open one. It tells that the number is
// in use, not that it still refers to the same socket.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A value written on queue threads and read by the test under a lock.
template <typename T>
class Recorded {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
  }
  // Returns a copy, so the caller compares and indexes it without holding the lock while queue
  // threads go on adding.
  std::vector<T> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  // Takes the lock through values(), so it must not be called with mutex_ already held.
  std::size_t size() const { return values().size(); }

 private:
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::vector<T> values_;
};

// Order is proved by the recorded numbers, exclusion by a counter of tasks in progress, and thread
// identity by comparing each task with the first one.
TEST(DispatchQueue, RunsTasksOneAtATimeInSubmissionOrderOnItsOwnThread) {
  auto queue =
      Queue::create("com.vantorq.test.serial", platform::dispatch::QualityOfService::utility);
  EXPECT_EQ(queue->label(), "com.vantorq.test.serial");
  EXPECT_EQ(queue->qualityOfService(), platform::dispatch::QualityOfService::utility);

  std::vector<int> order;  // touched only on the queue
  // Number of tasks between their first and last line. On a serial queue it goes 0, 1, 0, 1 and so
  // on.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> alwaysCurrent{true};
  std::thread::id queueThread;
  for (int i = 0; i < 500; ++i) {
    // i is copied because it changes on each pass; the rest is captured by reference and stays
    // alive because the sync below waits for all 500 tasks.
    queue->async([&, i] {
      // fetch_add returns the value before the addition: 0 when the task is alone, 1 or more when
      // another is still inside.
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (!queue->isCurrent()) alwaysCurrent = false;
      // The first task stores the thread id without a lock. That holds because later tasks run
      // after it, and the test reads the id after the sync.
      if (i == 0) queueThread = std::this_thread::get_id();
      if (queueThread != std::this_thread::get_id()) alwaysCurrent = false;
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  std::vector<int> seen;
  // Queued behind the 500 tasks, so it copies a finished list. The test thread then reads its own
  // copy and leaves the vector to the queue.
  queue->sync([&] { seen = order; });

  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(alwaysCurrent);
  EXPECT_NE(queueThread, std::this_thread::get_id());
  // The test thread is not the queue's, even right after it has waited in sync.
  EXPECT_FALSE(queue->isCurrent());
}

// The outer task queues "later", which cannot start while the outer task runs. The nested sync
// then adds "inline" on the spot, the outer task adds "first", and "later" gets its turn last.
TEST(DispatchQueue, TasksMaySubmitToTheirOwnQueueAndSyncOnItWithoutDeadlock) {
  auto queue = Queue::create("com.vantorq.test.reentrant");
  Recorded<std::string> steps;
  std::promise<void> done;
  queue->async([&] {
    queue->async([&] {
      steps.add("later");
      done.set_value();
    });
    queue->sync([&] { steps.add("inline"); });  // from its own thread: runs at once
    steps.add("first");
  });
  // "later" is recorded before the promise is set and is the last step, so all three steps are in
  // the list once this wait ends.
  ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(steps.values(), (std::vector<std::string>{"inline", "first", "later"}));
}

TEST(DispatchQueue, DelayedTasksRunByDeadlineInSubmissionOrderAndNeverEarly) {
  auto queue = Queue::create("com.vantorq.test.delays");
  // Delays are in seconds; a negative one means a deadline already past.
  struct Case {
    std::string name;
    double delay;
  };
  // Submitted out of deadline order on purpose. "past" has the smaller delay but must still follow
  // "now", so a negative delay counts as due at once and ranks no earlier than zero.
  const std::vector<Case> cases = {{"c", 0.060},  {"a1", 0.020}, {"b", 0.040},
                                   {"a2", 0.020}, {"now", 0.0},  {"past", -1.0}};
  Recorded<std::string> ran;
  std::atomic<bool> early{false};
  // Taken before the first submission, so each deadline lies at or after start plus its delay. A
  // task that sees less time than its delay has run early.
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    // c is copied into the task, which keeps its name and delay independent of the loop.
    queue->asyncAfter(c.delay, [&, c] {
      if (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(c.delay)) {
        early = true;
      }
      ran.add(c.name);
    });
  }

  ASSERT_TRUE(eventually([&] { return ran.size() == cases.size(); }));
  // Equal (and past) deadlines keep submission order.
  EXPECT_EQ(ran.values(), (std::vector<std::string>{"now", "past", "a1", "a2", "b", "c"}));
  EXPECT_FALSE(early);
}

// Covers three fates of an item: cancelled while waiting for its deadline, cancelled while queued
// as ready work, and submitted twice without being cancelled.
TEST(DispatchWorkItem, RunsUnlessCancelledBeforeItsTurnAndAtMostOnce) {
  auto queue = Queue::create("com.vantorq.test.items");
  std::atomic<int> delayedRuns{0};
  std::atomic<int> queuedRuns{0};
  std::atomic<int> keptRuns{0};

  auto delayed = WorkItem::create([&] { ++delayedRuns; });
  queue->asyncAfter(0.02, delayed);
  delayed->cancel();

  // Cancelled while queued behind a blocked task.
  std::promise<void> release;
  // Holds the queue's thread so that the next item is certain to be still waiting when it is
  // cancelled. The shared future can be copied along with the lambda, which a plain future cannot.
  queue->async([gate = release.get_future().share()] { gate.wait(); });
  auto queued = WorkItem::create([&] { ++queuedRuns; });
  queue->async(queued);
  queued->cancel();
  release.set_value();

  auto kept = WorkItem::create([&] { ++keptRuns; });
  queue->async(kept);
  queue->async(kept);  // submitted twice, runs once
  queue->asyncAfter(0.04, [] {});
  std::promise<void> drained;
  // Due at 0.05 s, after the cancelled item's 0.02 s deadline and behind the work already queued.
  // When it runs, each item has had its chance to run, so a zero count means it was skipped.
  queue->asyncAfter(0.05, [&] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(2s), std::future_status::ready);

  EXPECT_EQ(delayedRuns, 0);
  EXPECT_EQ(queuedRuns, 0);
  EXPECT_EQ(keptRuns, 1);
  EXPECT_TRUE(delayed->isCancelled());
  EXPECT_FALSE(kept->isCancelled());

  // Cancelling after the run changes nothing but the flag.
  kept->cancel();
  EXPECT_TRUE(kept->isCancelled());
  // Drains the queue, so a second run caused by the late cancel would show in the count.
  queue->sync([] {});
  EXPECT_EQ(keptRuns, 1);
}

// Cancelling does not interrupt a running item; the item has to look at its own flag.
TEST(DispatchWorkItem, ARunningItemSeesACancelRequestedDuringItsRun) {
  auto queue = Queue::create("com.vantorq.test.poll");
  std::promise<void> started;
  std::atomic<bool> sawCancel{false};
  // Declared before the item is created because the lambda refers to this variable. It is read
  // when the item runs, by which time it has been assigned.
  std::shared_ptr<WorkItem> item;
  item = WorkItem::create([&] {
    started.set_value();
    sawCancel = eventually([&] { return item->isCancelled(); });
  });
  queue->async(item);
  // Makes sure the cancel lands during the run; a cancel before the start would keep the item from
  // running, and sawCancel would stay false.
  started.get_future().wait();
  item->cancel();
  // Waits behind the item, so sawCancel holds its final value when it is checked.
  queue->sync([] {});
  EXPECT_TRUE(sawCancel);
}

// The queues are destroyed from the test's thread, which is not one of theirs, so their threads
// can be joined and the counts compared at once, without polling.
TEST(DispatchQueue, DestructionJoinsItsThreadClosesItsDescriptorsAndDropsPendingWork) {
  const auto threadsBefore = baselineThreadCount();
  const auto descriptorsBefore = descriptorCount();
  auto sentinel = std::make_shared<int>(0);
  // Shows whether the delayed task's captures were destroyed: it expires when the last copy of
  // sentinel goes.
  std::weak_ptr<int> watch = sentinel;
  std::atomic<bool> delayedRan{false};
  {
    std::vector<std::shared_ptr<Queue>> queues;
    for (int i = 0; i < 4; ++i)
      queues.push_back(Queue::create("com.vantorq.test.q" + std::to_string(i)));
    // A completed sync proves that the queue's thread is running, so the count below includes all
    // four.
    for (auto& queue : queues) queue->sync([] {});
    EXPECT_EQ(threadCount(), threadsBefore + 4);
    // The task holds its own copy of sentinel. After the reset below it is the sole owner, and its
    // 30 s deadline lies far beyond the test.
    queues[0]->asyncAfter(30.0, [&, sentinel] { delayedRan = true; });
    sentinel.reset();
    const auto start = std::chrono::steady_clock::now();
    queues.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // no wait for the delayed task
  }
  EXPECT_FALSE(delayedRan);
  EXPECT_TRUE(watch.expired());             // the dropped task's captures were destroyed
  EXPECT_EQ(threadCount(), threadsBefore);  // joined, so gone already
  EXPECT_EQ(descriptorCount(), descriptorsBefore);
}

// The queue's last reference is dropped inside one of its own tasks, where the thread cannot join
// itself. The thread must finish alone and drop the task queued behind.
TEST(DispatchQueue, AQueueReleasedByItsOwnTaskEndsItsThreadAndRunsNothingMore) {
  const auto threadsBefore = baselineThreadCount();
  const auto descriptorsBefore = descriptorCount();
  auto queue = Queue::create("com.vantorq.test.self");
  std::weak_ptr<Queue> watch = queue;
  std::atomic<bool> laterRan{false};
  std::promise<void> released;
  // The move leaves the queue variable empty, so the one strong reference lives inside holder. The
  // first task shares holder, which lets it drop that reference from the queue's thread.
  auto holder = std::make_shared<std::shared_ptr<Queue>>(std::move(queue));
  std::promise<void> submitted;
  (*holder)->async([holder, gate = submitted.get_future().share(), &released] {
    gate.wait();      // until the test has stopped touching the queue
    holder->reset();  // the last reference, dropped on the queue's own thread
    released.set_value();
  });
  (*holder)->async([&] { laterRan = true; });
  // The test gives up its share first and opens the gate second. Opened earlier, the task could
  // destroy the queue while the test was still submitting to it.
  holder.reset();
  submitted.set_value();
  ASSERT_EQ(released.get_future().wait_for(2s), std::future_status::ready);
  // Polled because nobody joins this thread: it may still be on its way out when the promise is
  // set.
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(laterRan);
  EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

// Compares the pointers of two calls, then asks from inside a task and from the test's thread
// whether the main queue is current.
TEST(DispatchMainQueue, IsOneProcessWideQueueRunningOffTheCallersThread) {
  auto main = Queue::main();
  EXPECT_EQ(main, Queue::main());
  std::promise<bool> current;
  main->async([&] { current.set_value(Queue::main()->isCurrent()); });
  EXPECT_TRUE(current.get_future().get());
  EXPECT_FALSE(main->isCurrent());
}

class DispatchReadSource : public ::testing::Test {
 protected:
  // Each test's sources are cancelled by now; let their cancellation finish with the descriptor
  // before the pair closes it, as an owner must.
  void TearDown() override {
    queue_->sync([] {});
  }

  // Declared before pair_ and so destroyed after it: the sockets close while the queue still
  // lives, which is why TearDown has to drain it first.
  std::shared_ptr<Queue> queue_ = Queue::create("com.vantorq.test.source");
  SocketPair pair_;
};

// The handler takes one datagram per call, so three waiting datagrams need three calls. That works
// if the source reports data that remains, not just data that arrives.
TEST_F(DispatchReadSource, FiresOnItsQueueAgainAndAgainWhileDataRemains) {
  auto source = ReadSource::create(pair_.reader, queue_);
  Recorded<std::string> received;
  std::atomic<bool> offQueue{false};
  source->setEventHandler([&] {
    if (!queue_->isCurrent()) offQueue = true;
    received.add(pair_.receive());  // one datagram per event: the rest must fire again
  });
  pair_.send("waiting-1");
  pair_.send("waiting-2");
  pair_.send("waiting-3");
  // Gives a wrongly delivered event the chance to run before the count is checked.
  queue_->sync([] {});
  EXPECT_EQ(received.size(), 0u);  // inactive until activated

  source->activate();
  // A second activation must change nothing; the exact counts below would show doubled events.
  source->activate();
  ASSERT_TRUE(eventually([&] { return received.size() == 3; }));
  for (int i = 0; i < 40; ++i) pair_.send("later-" + std::to_string(i));
  // 3 waiting datagrams and 40 later ones make 43, so the last index is 42 and holds "later-39".
  ASSERT_TRUE(eventually([&] { return received.size() == 43; }));

  const auto values = received.values();
  EXPECT_EQ(values[0], "waiting-1");
  EXPECT_EQ(values[2], "waiting-3");
  EXPECT_EQ(values[42], "later-39");
  EXPECT_FALSE(offQueue);
  // Nothing left to read: no spurious calls with empty reads.
  queue_->sync([] {});
  EXPECT_EQ(received.size(), 43u);
  source->cancel();
}

// With no handler the data stays in the socket. Setting a new handler is enough to have it
// delivered, with no second activation and no further datagram.
TEST_F(DispatchReadSource, ClearingTheHandlerPausesDeliveryAndANewHandlerResumesIt) {
  auto source = ReadSource::create(pair_.reader, queue_);
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  source->setEventHandler([&] {
    pair_.receive();
    ++first;
  });
  source->activate();
  pair_.send("one");
  ASSERT_TRUE(eventually([&] { return first == 1; }));

  // The source stays active and is not cancelled, so it can take a new handler below.
  source->setEventHandler(nullptr);
  pair_.send("two");
  queue_->sync([] {});
  // Allows time for an event that arrives after the sync; the first handler must still have run
  // once.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(first, 1);

  source->setEventHandler([&] {
    pair_.receive();
    ++second;
  });
  ASSERT_TRUE(eventually([&] { return second == 1; }));  // the waiting datagram fires it
  EXPECT_EQ(first, 1);
}

// The first handler call is held open while the source is cancelled twice. The cancel handler has
// to wait for that call to return, then run a single time, with no further events in between or
// after.
TEST_F(DispatchReadSource, CancelHandlerRunsOnceOnTheQueueOnlyAfterTheHandlerInProgressReturns) {
  auto source = ReadSource::create(pair_.reader, queue_);
  Recorded<std::string> events;
  std::promise<void> entered;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> handlerRuns{0};
  source->setEventHandler([&] {
    // The old value is 0 for the first call, which blocks. A later call would not block and would
    // add another "handler" to events.
    if (handlerRuns++ == 0) {
      entered.set_value();
      gate.wait();  // blocks until the test releases it; leaves the data unread
    }
    events.add("handler");
  });
  std::atomic<bool> cancelOffQueue{false};
  source->setCancelHandler([&] {
    if (!queue_->isCurrent()) cancelOffQueue = true;
    events.add("cancel");
  });
  source->activate();
  pair_.send("data that nobody reads");
  // Waits until the handler is inside its call, so that the cancel below really overlaps it.
  ASSERT_EQ(entered.get_future().wait_for(2s), std::future_status::ready);

  source->cancel();
  source->cancel();
  EXPECT_TRUE(source->isCancelled());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.size(), 0u);  // not while the handler is still running

  release.set_value();
  ASSERT_TRUE(eventually([&] { return events.size() == 2; }));
  queue_->sync([] {});
  std::this_thread::sleep_for(20ms);  // data remains readable: any late event would show here
  EXPECT_EQ(events.values(), (std::vector<std::string>{"handler", "cancel"}));
  EXPECT_FALSE(cancelOffQueue);
  EXPECT_EQ(handlerRuns, 1);
  EXPECT_TRUE(isOpen(pair_.reader));
  // The handler never read the datagram and cancelling did not consume it, so it is still there to
  // receive.
  EXPECT_EQ(pair_.receive(), "data that nobody reads");  // still usable by its owner
}

// The inner block ends the only named reference to the source. The promise is declared outside it
// because the cancel handler runs on the queue and may come later than the block's end.
TEST_F(DispatchReadSource, DroppingTheLastReferenceCancelsIt) {
  std::promise<void> cancelled;
  {
    auto source = ReadSource::create(pair_.reader, queue_);
    source->setEventHandler([] {});
    source->setCancelHandler([&] { cancelled.set_value(); });
    source->activate();
  }
  EXPECT_EQ(cancelled.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(isOpen(pair_.reader));
}

// Ends one source by cancel and another by dropping references. The socket pairs live in an outer
// block, so their descriptors can be checked after the sources and the queue are gone and before
// the pairs close them.
TEST(DispatchReadSourceLifetime, NeitherCancelNorQueueEndClosesTheDescriptorOrLeaksAnything) {
  const auto threadsBefore = baselineThreadCount();
  const auto descriptorsBefore = descriptorCount();
  {
    SocketPair cancelledPair;
    SocketPair abandonedPair;
    {
      auto queue = Queue::create("com.vantorq.test.lifetime");
      auto cancelled = ReadSource::create(cancelledPair.reader, queue);
      cancelled->setEventHandler([&] { cancelledPair.receive(); });
      cancelled->activate();
      cancelledPair.send("x");
      ASSERT_TRUE(eventually([&] {
        bool drained = false;
        // Reading on the queue keeps this from overlapping the event handler. Whether the handler
        // or an earlier poll took "x", the socket is empty in the end.
        queue->sync([&] { drained = cancelledPair.receive().empty(); });
        return drained;
      }));
      std::promise<void> cancelRan;
      // Set after activation but before cancel, which is early enough for it to be called.
      cancelled->setCancelHandler([&] { cancelRan.set_value(); });
      cancelled->cancel();
      ASSERT_EQ(cancelRan.get_future().wait_for(2s), std::future_status::ready);

      // Still watching when the last outside reference to the queue goes: its cancellation is
      // queued behind a blocked task and keeps the queue until it has run; then the queue ends on
      // its own thread.
      auto abandoned = ReadSource::create(abandonedPair.reader, queue);
      abandoned->setEventHandler([] {});
      std::promise<void> abandonedCancelRan;
      abandoned->setCancelHandler([&] { abandonedCancelRan.set_value(); });
      abandoned->activate();
      std::promise<void> release;
      queue->async([gate = release.get_future().share()] { gate.wait(); });
      // Opens the gate from another thread about 50 ms later, giving the two resets below time to
      // happen while the queue is still blocked.
      std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release.set_value();
      });
      queue.reset();
      abandoned.reset();  // the last outside reference to the queue as well
      // Joined before the block ends, because the thread uses the local promise and a std::thread
      // destroyed while joinable ends the program.
      releaser.join();
      ASSERT_EQ(abandonedCancelRan.get_future().wait_for(2s), std::future_status::ready);
    }
    EXPECT_TRUE(isOpen(cancelledPair.reader));
    EXPECT_TRUE(isOpen(abandonedPair.reader));
    abandonedPair.send("still works");
    // A round trip shows that the descriptor still belongs to this pair, which an open number
    // alone would not prove.
    EXPECT_EQ(abandonedPair.receive(), "still works");
  }
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
  // A queue that ends on its own thread releases its descriptors there, just before it exits.
  EXPECT_TRUE(eventually([&] { return descriptorCount() == descriptorsBefore; }));
}

}  // namespace
