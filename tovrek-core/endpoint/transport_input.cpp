#include "tovrek-core/endpoint/transport_input.hpp"

namespace tovrek::core {

TransportId input_transport(const TransportInput& input) {
  return std::visit([](const auto& i) { return i.transport; }, input);
}

}  // namespace tovrek::core
