#include "tovrek-nat/ice/full/error_text.hpp"

namespace tovrek::nat {

void write_text_form(TextForm& f, IceError e) {
  write_variant_name(f, e,
                     std::array<std::string_view, 10>{"InvalidCredentials", "SameCredentials", "RestartRequired",
                                                      "UnknownStream", "AlreadyStarted", "TooMany", "NoUsableHost",
                                                      "UnknownBase", "AlreadyPaired", "NotAllocated"});
}

}  // namespace tovrek::nat
