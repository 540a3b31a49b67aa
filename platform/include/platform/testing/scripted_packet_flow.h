// A packet flow that tests drive: it delivers the batches a test scripts, one delivery at a time
// on a delivery thread of its own, and records every write. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "platform/packet_flow.h"

namespace platform::testing {

class ScriptedPacketFlow final : public PacketFlow {
 public:
  ScriptedPacketFlow();
  // Joins the delivery thread (after the handler in progress, if any, returns); batches and a
  // waiting read that were never delivered are dropped.
  ~ScriptedPacketFlow() override;
  ScriptedPacketFlow(const ScriptedPacketFlow&) = delete;
  ScriptedPacketFlow& operator=(const ScriptedPacketFlow&) = delete;

  void readPacketObjects(ReadHandler handler) override;
  // Each call is recorded as one batch.
  void writePacketObjects(std::vector<Packet> packets) override;

  // Queues a batch for delivery. It goes to the next read request once every earlier batch has
  // been delivered and its handler has returned.
  void deliver(std::vector<Packet> batch);

  // Each waits at most `timeout` and tells whether the condition came true.
  // Every scripted batch was handed over and its handler has returned.
  bool waitUntilDelivered(std::chrono::milliseconds timeout) const;
  // A read request is waiting for a batch.
  bool waitForPendingRead(std::chrono::milliseconds timeout) const;
  // At least `count` write calls were made.
  bool waitForWrites(std::size_t count, std::chrono::milliseconds timeout) const;

  bool hasPendingRead() const;
  std::size_t readRequests() const;
  // Read requests made while another request was still waiting (a provider reading twice).
  std::size_t overlappingReadRequests() const;
  std::size_t deliveredBatches() const;
  std::vector<std::vector<Packet>> writes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread deliveryThread_;
};

}  // namespace platform::testing
