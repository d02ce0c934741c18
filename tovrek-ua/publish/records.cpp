#include "tovrek-ua/publish/records.hpp"

namespace tovrek::ua {

std::string to_string(const PublishError& error) {
  if (error.kind == PublishError::Kind::NothingPublished) return "nothing is published";
  return core::to_string(error.send);
}

}  // namespace tovrek::ua
