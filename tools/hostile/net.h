// Blocking TCP helpers with time limits, and reading one reply frame.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rpc/protocol/message.h"

namespace hostile {

struct Address {
  std::string host;
  int port = 0;
};

// "HOST:PORT"; false when it does not read as one.
bool parseAddress(std::string_view text, Address& out);

// A connected socket, or -1 when the dial failed or took longer than
// `timeoutMs`.
int dial(const Address& address, int timeoutMs);

bool sendAll(int fd, std::string_view bytes);

enum class Outcome { Reply, Closed, Timeout, Garbage };
const char* outcomeName(Outcome o);

struct ReadResult {
  Outcome outcome = Outcome::Timeout;
  rpc::protocol::RpcMessage message;  // with Outcome::Reply
  std::string error;                  // parser's text with Outcome::Garbage
};

// Waits up to `timeoutMs` for one whole frame on `fd`. Closed: the peer
// ended or reset the connection before a whole frame came.
ReadResult readOneFrame(int fd, int timeoutMs);

// Milliseconds on a steady clock, for latencies.
double nowMs();

// Percentile `p` (0..100) of `values`, which it sorts; 0 when empty.
double percentile(std::vector<double>& values, double p);

// Writes `line` and a line feed to standard output in one write.
void printLine(std::string_view line);

}  // namespace hostile
