#pragma once
// How a call's next offer leaves: by re-INVITE, or by UPDATE while the
// dialog is early. Its own header so that the agent's declaration of the
// check names it without the call usage.
#include "tovrek-core/endpoint/dialog_handle.hpp"

namespace tovrek::ua {

struct SessionChangeRoute {
  bool reinvite = true;  // else UPDATE, while early
  core::DialogHandle dialog;
};

}  // namespace tovrek::ua
