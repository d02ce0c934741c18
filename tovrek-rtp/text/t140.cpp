#include "tovrek-rtp/text/t140.hpp"

namespace tovrek::rtp {

}  // namespace tovrek::rtp
