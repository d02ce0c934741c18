#pragma once
// kamailio as registrar and presence server of "example.com": bindings in
// memory (no challenge), PUBLISH and SUBSCRIBE handled by its presence
// modules for the presence, dialog and message-summary packages (every
// watcher allowed) on db_text tables in
// a scratch directory (a lifetime under 10 s refused with 423), and the
// calls it relays through its location table published as dialog state of
// caller and callee (pua_dialoginfo, to itself). Calls are record-routed so
// their BYE passes it too.
#include <cstdint>
#include <string>

#include "testing/peers/kamailio.hpp"
#include "testing/scratch.hpp"

namespace tovrek::testing {

std::string kamailio_presence_config(uint16_t port, const std::string& tables_dir);

class KamailioPresence {
 public:
  KamailioPresence();
  Kamailio& server() { return server_; }

 private:
  ScratchDir tables_{"tovrek-kamailio-tables"};
  Kamailio server_;  // after tables_: they are written before it starts
};

}  // namespace tovrek::testing
