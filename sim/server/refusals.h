// SPDX-License-Identifier: MIT
// Connections the server cannot take on, answered by the acceptor without
// ever waiting on one of them: each gets a reply to its first request that
// says so (Driver::Decline), then the connection ends.
#ifndef KAVRIMOD_SIM_SERVER_REFUSALS_H_
#define KAVRIMOD_SIM_SERVER_REFUSALS_H_

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/unique_fd.h"

namespace kavri::sim {

// At most this many refused connections wait for their first request at
// once; one more is closed unanswered.
inline constexpr size_t kMaxRefusalsInFlight = 32;

class Refusals {
 public:
  // Waits at most `wait` for each connection's first request.
  Refusals(Driver& driver, std::chrono::milliseconds wait, std::function<void(const std::string&)> log);

  // Takes over connection `fd` of `peer`, to be refused. Closes it at once,
  // unanswered, when kMaxRefusalsInFlight are waiting already.
  void Add(UniqueFd fd, const Peer& peer);

  // Appends one pollfd per refused connection, in their order.
  void AppendPollFds(std::vector<pollfd>* fds) const;

  // `ready` is what AppendPollFds appended, after poll. Answers each refused
  // connection whose first request came: it reads the request, stops
  // reading (shutdown SHUT_RD, so that every later send of the client fails
  // at once), sends the reply without waiting and closes the connection. A
  // connection that ends, breaks the protocol or sends nothing within the
  // wait is closed unanswered.
  void Serve(const pollfd* ready);

  // Milliseconds until the next wait runs out, for poll; -1 when none waits.
  int Timeout() const;

  // Closes every refused connection.
  void Clear() { pending_.clear(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    UniqueFd fd;
    Peer peer;
    Clock::time_point deadline;
  };
  // Whether the connection is done with: answered or to be closed.
  bool Answer(Pending& refusal);

  Driver& driver_;
  const std::chrono::milliseconds wait_;
  const std::function<void(const std::string&)> log_;
  std::vector<Pending> pending_;
};

}  // namespace kavri::sim

#endif  // KAVRIMOD_SIM_SERVER_REFUSALS_H_
