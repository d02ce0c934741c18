#pragma once
// Readable failure messages: GoogleTest prints the library's error types by
// their text forms.
#include <ostream>

#include "tovrek-ua/conference/conference_info.hpp"
#include "tovrek-ua/presence/pidf.hpp"
#include "tovrek-ua/subscription/dialog_info.hpp"
#include "tovrek-ua/subscription/message_summary.hpp"
#include "tovrek-ua/xml/reader.hpp"

namespace tovrek::ua {

inline void PrintTo(const XmlError& e, std::ostream* os) { *os << to_string(e); }
inline void PrintTo(const PresenceError& e, std::ostream* os) { *os << to_string(e); }
inline void PrintTo(const SummaryError& e, std::ostream* os) { *os << to_string(e); }
inline void PrintTo(const DialogInfoError& e, std::ostream* os) { *os << to_string(e); }
inline void PrintTo(const ConferenceInfoError& e, std::ostream* os) { *os << to_string(e); }

}  // namespace tovrek::ua
