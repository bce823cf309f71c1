/*
 * Bounds how many tickets may wait and how many may be admitted at once. A ticket from enter waits
 * until admit lets it in or refuses it, and leave gives back what it holds. One mutex guards the
 * waiting list, the tickets' states and the admitted count. When the waiting list is full, a
 * newcomer displaces a waiting ticket instead of being refused.
 */
#include "runtime/admission_gate.h"

#include <algorithm>

namespace velmara::runtime {

namespace {

constexpr std::uint64_t kMostWaiting = 4096;

}  // namespace

struct AdmissionGate::Entry {
  enum class State { waiting, admitted, gone };
  State state = State::waiting;
  bool partial = false;  // waiting, and what it sent so far holds no whole line
  std::function<void()> give_way;
  std::list<Ticket>::iterator place;
};

std::size_t waiting_share(std::uint64_t descriptors, std::size_t fewest) {
  // 1024 descriptors give 128 and 65536 are capped at 4096, but fewest wins over both.
  return static_cast<std::size_t>(std::max<std::uint64_t>(fewest, std::min(descriptors / 8, kMostWaiting)));
}

// At least one place, because enter takes the front of a full list and an empty list has none.
AdmissionGate::AdmissionGate(std::size_t max_waiting, std::size_t max_admitted)
    : max_waiting_(std::max<std::size_t>(max_waiting, 1)), max_admitted_(max_admitted) {}

AdmissionGate::Ticket AdmissionGate::enter(std::function<void()> give_way) {
  auto ticket = std::make_shared<Entry>();
  ticket->give_way = std::move(give_way);
  std::lock_guard lock(mutex_);
  if (waiting_.size() >= max_waiting_) {
    // Arrivals are appended, so this finds the oldest partial ticket, or failing that the oldest
    // of all.
    auto chosen = std::find_if(waiting_.begin(), waiting_.end(),
                               [](const Ticket& waiting) { return waiting->partial; });
    if (chosen == waiting_.end()) chosen = waiting_.begin();
    Ticket yielding = *chosen;
    waiting_.erase(chosen);
    yielding->state = Entry::State::gone;
    // Runs with the lock held, so the callback must not wait for another thread's call on this
    // gate.
    if (yielding->give_way) yielding->give_way();
    yielding->give_way = nullptr;
  }
  ticket->place = waiting_.insert(waiting_.end(), ticket);
  return ticket;
}

void AdmissionGate::sent_part_of_a_line(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  ticket->partial = true;
}

std::optional<AdmissionGate::Refusal> AdmissionGate::admit(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket->state != Entry::State::waiting) return Refusal::gave_way;
  waiting_.erase(ticket->place);
  ticket->give_way = nullptr;
  if (admitted_ >= max_admitted_) {
    ticket->state = Entry::State::gone;
    return Refusal::full;
  }
  ++admitted_;
  ticket->state = Entry::State::admitted;
  return std::nullopt;
}

// A repeated call gives nothing back twice, as the state gone matches neither branch.
void AdmissionGate::leave(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket->state == Entry::State::waiting) waiting_.erase(ticket->place);
  if (ticket->state == Entry::State::admitted) --admitted_;
  ticket->state = Entry::State::gone;
  ticket->give_way = nullptr;
}

}  // namespace velmara::runtime
