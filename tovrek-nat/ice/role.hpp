#pragma once
#include <cstdint>
#include <string>

namespace tovrek::nat {

// Which end of an ICE session nominates; a role conflict may switch it in place.
enum class IceRole : uint8_t { Controlling, Controlled };

inline std::string to_string(IceRole role) { return role == IceRole::Controlling ? "controlling" : "controlled"; }

}  // namespace tovrek::nat
