#include "platform/testing/scripted_packet_flow.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include "thread_annotations.h"

namespace platform::testing {

struct ScriptedPacketFlow::State {
  void deliveryLoop();

  mutable vantorq::Mutex mutex;
  mutable std::condition_variable changed;
  bool stopping GUARDED_BY(mutex) = false;
  ReadHandler pendingRead GUARDED_BY(mutex);
  std::deque<std::vector<Packet>> script GUARDED_BY(mutex);
  bool delivering GUARDED_BY(mutex) = false;
  std::size_t readRequests GUARDED_BY(mutex) = 0;
  std::size_t overlappingReads GUARDED_BY(mutex) = 0;
  std::size_t delivered GUARDED_BY(mutex) = 0;
  std::vector<std::vector<Packet>> writes GUARDED_BY(mutex);
};

void ScriptedPacketFlow::State::deliveryLoop() {
  vantorq::MutexLock lock(mutex);
  for (;;) {
    lock.wait(changed,
              [&]() REQUIRES(mutex) { return stopping || (pendingRead && !script.empty()); });
    if (stopping) return;
    ReadHandler handler = std::move(pendingRead);
    pendingRead = nullptr;
    std::vector<Packet> batch = std::move(script.front());
    script.pop_front();
    delivering = true;
    lock.unlock();
    // The handler usually asks for the next batch from here.
    handler(std::move(batch));
    handler = nullptr;
    lock.lock();
    delivering = false;
    ++delivered;
    changed.notify_all();
  }
}

ScriptedPacketFlow::ScriptedPacketFlow() : state_(std::make_shared<State>()) {
  // The thread shares the state, so that the flow may be destroyed from inside a handler.
  deliveryThread_ = std::thread([state = state_] { state->deliveryLoop(); });
}

ScriptedPacketFlow::~ScriptedPacketFlow() {
  {
    vantorq::MutexLock lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (deliveryThread_.get_id() == std::this_thread::get_id()) {
    deliveryThread_.detach();  // the loop ends once the handler in progress returns
  } else {
    deliveryThread_.join();
  }
}

void ScriptedPacketFlow::readPacketObjects(ReadHandler handler) {
  {
    vantorq::MutexLock lock(state_->mutex);
    ++state_->readRequests;
    if (state_->pendingRead) ++state_->overlappingReads;
    state_->pendingRead = std::move(handler);
    // Notified under the lock: a handler may destroy this flow as soon as the lock is released.
    state_->changed.notify_all();
  }
}

void ScriptedPacketFlow::writePacketObjects(std::vector<Packet> packets) {
  {
    vantorq::MutexLock lock(state_->mutex);
    state_->writes.push_back(std::move(packets));
    state_->changed.notify_all();
  }
}

void ScriptedPacketFlow::deliver(std::vector<Packet> batch) {
  {
    vantorq::MutexLock lock(state_->mutex);
    state_->script.push_back(std::move(batch));
    state_->changed.notify_all();
  }
}

bool ScriptedPacketFlow::waitUntilDelivered(std::chrono::milliseconds timeout) const {
  vantorq::MutexLock lock(state_->mutex);
  return lock.waitFor(state_->changed, timeout, [&]() REQUIRES(state_->mutex) {
    return state_->script.empty() && !state_->delivering;
  });
}

bool ScriptedPacketFlow::waitForPendingRead(std::chrono::milliseconds timeout) const {
  vantorq::MutexLock lock(state_->mutex);
  return lock.waitFor(state_->changed, timeout,
                      [&]() REQUIRES(state_->mutex) { return state_->pendingRead != nullptr; });
}

bool ScriptedPacketFlow::waitForWrites(std::size_t count, std::chrono::milliseconds timeout) const {
  vantorq::MutexLock lock(state_->mutex);
  return lock.waitFor(state_->changed, timeout,
                      [&]() REQUIRES(state_->mutex) { return state_->writes.size() >= count; });
}

bool ScriptedPacketFlow::hasPendingRead() const {
  vantorq::MutexLock lock(state_->mutex);
  return state_->pendingRead != nullptr;
}

std::size_t ScriptedPacketFlow::readRequests() const {
  vantorq::MutexLock lock(state_->mutex);
  return state_->readRequests;
}

std::size_t ScriptedPacketFlow::overlappingReadRequests() const {
  vantorq::MutexLock lock(state_->mutex);
  return state_->overlappingReads;
}

std::size_t ScriptedPacketFlow::deliveredBatches() const {
  vantorq::MutexLock lock(state_->mutex);
  return state_->delivered;
}

std::vector<std::vector<Packet>> ScriptedPacketFlow::writes() const {
  vantorq::MutexLock lock(state_->mutex);
  return state_->writes;
}

}  // namespace platform::testing
