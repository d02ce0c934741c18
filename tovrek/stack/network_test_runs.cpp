// The network tests the host starts, as the poll advances them.
#include <utility>

#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

std::optional<SocketAddress> Stack::main_signalling_socket() const {
  if (!nat_) return std::nullopt;
  for (const auto& [socket, transport] : nat_->signalling_sockets)
    if (transport == kMainTransport) return socket;
  return std::nullopt;
}

Result<ua::ProbeHandle, ua::Error> Stack::probe_server(ua::AccountId account, Instant now) {
  return agent_.probe_server(account, now);
}

uint32_t Stack::add_network_test(NetworkTestRecord test) {
  test.number = network_tests_.counter++;
  network_tests_.running.push_back(std::move(test));
  return network_tests_.running.back().number;
}

std::vector<NetworkTestRecord> Stack::take_network_tests() {
  std::vector<NetworkTestRecord> running = std::move(network_tests_.running);
  network_tests_.running.clear();
  return running;
}

void Stack::keep_network_tests(std::vector<NetworkTestRecord> running) { network_tests_.running = std::move(running); }

}  // namespace tovrek::stack
