#pragma once
// A network namespace of the calling thread's own, for a test whose ends
// must use a real, non-loopback address: the thread moves into a fresh
// namespace with loopback up and a veth pair, one end holding an address,
// so every socket it opens and every program it starts from then on lives
// there, apart from the machine's network and from other tests. Leaving
// the scope takes the thread back; the namespace goes with the last socket
// or process in it. Needs root (CAP_SYS_ADMIN); otherwise error() says why.
#include <string>

namespace tovrek::testing {

class PrivateNetwork {
 public:
  // `prefix` is the interface's address with its length ("10.99.0.1/24").
  explicit PrivateNetwork(const std::string& prefix);
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool ok() const { return error_.empty(); }
  // What stopped it, empty while all is well.
  const std::string& error() const { return error_; }

 private:
  int home_ = -1;  // the namespace the thread came from
  bool moved_ = false;
  std::string error_;
};

}  // namespace tovrek::testing
