// The admission of a local server's connections before they have shown their secret: those still
// waiting are listed oldest first under a cap of their own, and when a new one finds the list full
// one gives way (the oldest that sent part of a line, else the oldest), so no crowd that lacks the
// secret can keep a newer connection out for long; connections that showed it are counted under a
// separate cap, which waiting ones never use up. Shared by the assistant link server and the
// Soundminer relay; each closes a connection that gives way in its own manner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace velmara::runtime {

// The connections a server holds before they pass its checks: an eighth of the descriptors, never
// fewer than the server's own default, never more than 4096. A crowd the descriptors can bear is
// then held until its deadlines: closing one to make room only invites its owner to open it again
// at once, and a new connection waits behind every reopened one in the accept queue.
std::size_t waiting_share(std::uint64_t descriptors, std::size_t fewest);

class AdmissionGate {
 public:
  struct Entry;
  using Ticket = std::shared_ptr<Entry>;
  enum class Refusal {
    gave_way,  // it was waiting, and a newer connection took its place
    full,      // every admitted place is taken
  };

  AdmissionGate(std::size_t max_waiting, std::size_t max_admitted);

  // Lists a new connection as waiting. When the waiting are at their cap, one of them gives way
  // first: `give_way` of that one is called, under the gate's lock (it must neither block nor call
  // the gate). One that has sent nothing yet (a client whose secret is on its way) never gives way
  // while a crowd that sent parts of lines is listed.
  Ticket enter(std::function<void()> give_way);
  void sent_part_of_a_line(const Ticket& ticket);
  // For a connection that showed the secret: none when it is counted as admitted, else why not.
  std::optional<Refusal> admit(const Ticket& ticket);
  // Once, when the connection ends, whatever became of it.
  void leave(const Ticket& ticket);

 private:
  const std::size_t max_waiting_;
  const std::size_t max_admitted_;
  std::mutex mutex_;
  std::list<Ticket> waiting_;  // oldest first
  std::size_t admitted_ = 0;
};

}  // namespace velmara::runtime
