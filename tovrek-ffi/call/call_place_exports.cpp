// Placing calls: a new call from an account, the consultation leg of an
// attended transfer, and the call a received transfer or referral asks for.
// Everything that needs no stack is read first; the new call's handle slot
// is taken before the call exists, so a full table refuses with nothing
// sent; the handle is written once the stack is released.
#include <variant>

#include "tovrek-ffi/account/account_frame.hpp"
#include "tovrek-ffi/call/call_config.hpp"
#include "tovrek-ffi/call/call_frame.hpp"
#include "tovrek-ffi/call/media_socket.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ua/transfer/transfer_commands.hpp"

namespace tovrek::ffi {
namespace {

// What a new call leaves beside it once the agent holds it.
void keep_new_call(StackInner& inner, ua::CallHandle call) { remember_call_identity(inner, call); }

// consult reads these before the stack and uses none.
Result<void, ApiError> check_unused_media_fields(const TovrekCallConfig& config) {
  // Both results are dropped and their refusals kept: a malformed field is reported even where its
  // value would have no effect.
  if (auto settings = read_call_settings(config); !settings) return make_unexpected(std::move(settings.error()));
  if (auto codecs = read_call_codecs(config.codecs, config.codecs_len); !codecs)
    return make_unexpected(std::move(codecs.error()));
  return {};
}

// A new call from an account: with media this stack runs on the config's
// media address, or with the application's own description.
Result<void, ApiError> place_call(TovrekHandle stack, TovrekHandle account, const TovrekCallConfig* config,
                                  TovrekHandle* out_call, uint64_t now_ms) {
  // Checked before anything else, so no call is placed whose handle could not be handed back.
  if (out_call == nullptr) return make_unexpected(null_call_output("out_call"));
  // The arguments are copied and parsed here, outside the stack; what is left for the frame is the
  // part that has to look something up in it.
  auto args = read_place_arguments(config);
  if (!args) return make_unexpected(std::move(args.error()));
  return write_call_output(
      out_call,
      enter_account(stack, account, StackCall{.now_ms = now_ms},
                    [&](ApiStack& s, ua::AccountId id, const StackFrameContext& frame) -> Result<TovrekHandle, ApiError> {
                      StackInner& inner = s.inner();
                      // The last argument says whether this stack runs the media, which decides
                      // how the rest of the config is read.
                      auto request = read_place_config(inner, args->config, args->media_address.has_value());
                      if (!request) return make_unexpected(std::move(request.error()));
                      // The focus was already parsed with the arguments, so it is added to the
                      // request by hand.
                      request->focus = args->focus;
                      // The lambda makes the call once a handle slot is reserved. It moves the
                      // request out, so it can run once and no more, and an error from it means
                      // that no handle is given out.
                      return mint_call_handle(inner, [&]() -> Result<ua::CallHandle, ApiError> {
                        // The two ways of placing fail with different error types. Each arm is a
                        // lambda with the same declared result, which turns its own error into an
                        // ApiError and gives the conditional one type.
                        Result<ua::CallHandle, ApiError> call =
                            args->media_address
                                ? [&]() -> Result<ua::CallHandle, ApiError> {
                            auto placed =
                                inner.stack.place_on_media(id, std::move(*request), media_call_request(*args), *frame.now);
                            // The media address goes along with the error, because a failure on
                            // this path can concern the socket as well as the call.
                            if (!placed) return make_unexpected(media_call_error(placed.error(), *args->media_address));
                            return *placed;
                          }()
                                : [&]() -> Result<ua::CallHandle, ApiError> {
                            auto sent = inner.stack.place(id, std::move(*request), *frame.now);
                            if (!sent) return make_unexpected(agent_error_to_status(sent.error()));
                            return *sent;
                          }();
                        // Runs for a call that exists and still inside the frame, so what is kept
                        // beside the call is in place before the application can use the handle.
                        if (call) keep_new_call(inner, *call);
                        return call;
                      });
                    }));
}

// The consultation leg of an attended transfer; its audio is the application's.
Result<void, ApiError> consult_call(TovrekHandle stack, TovrekHandle call, const TovrekCallConfig* config,
                                    TovrekHandle* out_consultation, uint64_t now_ms) {
  if (out_consultation == nullptr) return make_unexpected(null_call_output("out_consultation"));
  // Works on a copy from here on; the frame below reads the copy and not the caller's struct.
  auto copy = read_versioned_call_config(config);
  if (!copy) return make_unexpected(std::move(copy.error()));
  auto media = read_media_address(*copy);
  if (!media) return make_unexpected(std::move(media.error()));
  // Refused ahead of the other fields: a config with both a media address and a bad codec list
  // hears about the address, the thing that has to change first.
  if (*media) {
    return make_unexpected(
        ApiError(TovrekStatus::NotSupported,
                 "media_address is set and this build cannot manage the media of a consultation leg; place it with "
                 "sdp and run its audio in the application"));
  }
  if (auto unused = check_unused_media_fields(*copy); !unused) return unused;
  // The false says that no media is managed here. As with the settings and codecs, the address is
  // checked and then dropped.
  if (auto text = read_text_address(copy->text_address, copy->text_address_len, false); !text)
    return make_unexpected(std::move(text.error()));
  auto focus = read_focus(copy->focus);
  if (!focus) return make_unexpected(std::move(focus.error()));
  return write_call_output(
      out_consultation,
      enter_call(stack, call, StackCall{.now_ms = now_ms},
                 [&](ApiStack& s, ua::CallHandle transferred, const StackFrameContext& frame) -> Result<TovrekHandle, ApiError> {
                   StackInner& inner = s.inner();
                   // Always without managed media, since a config with a media address was turned
                   // away above; the description has to come from the application.
                   auto request = read_place_config(inner, *copy, false);
                   if (!request) return make_unexpected(std::move(request.error()));
                   request->focus = *focus;
                   return mint_call_handle(inner, [&]() -> Result<ua::CallHandle, ApiError> {
                     // The first argument is the call to be transferred, which goes on existing;
                     // the result is a second call with a handle of its own.
                     auto leg = inner.stack.transfer_commands().consult(transferred, std::move(*request), *frame.now);
                     if (!leg) return make_unexpected(agent_error_to_status(leg.error()));
                     keep_new_call(inner, *leg);
                     return *leg;
                   });
                 }));
}

// The call a received transfer or referral asks this end to place.
Result<void, ApiError> accept_call_transfer(TovrekHandle stack, TovrekHandle call, const TovrekCallConfig* config,
                                            TovrekHandle* out_placed, uint64_t now_ms) {
  // Everything that can be judged without the stack is judged first, so a mistake in the config
  // leaves the referral unanswered and the application can try again with the same handle.
  if (out_placed == nullptr) return make_unexpected(null_call_output("out_placed"));
  auto copy = read_versioned_call_config(config);
  if (!copy) return make_unexpected(std::move(copy.error()));
  // The length alone decides: a target pointer with length zero counts as no target.
  if (copy->target_len != 0) {
    return make_unexpected(ApiError(
        TovrekStatus::InvalidArgument,
        "target is not read here: tovrek_call_accept_transfer places the call the far end already named when it "
        "asked for the transfer, and a target of the caller's own would be a second one contradicting it"));
  }
  auto media = read_media_address(*copy);
  if (!media) return make_unexpected(std::move(media.error()));
  auto settings = read_call_settings(*copy);
  if (!settings) return make_unexpected(std::move(settings.error()));
  auto codecs = read_call_codecs(copy->codecs, copy->codecs_len);
  if (!codecs) return make_unexpected(std::move(codecs.error()));
  // Whether a text address is acceptable depends on whether this stack runs the call's media, so
  // the media address has to be read before it.
  auto text = read_text_address(copy->text_address, copy->text_address_len, media->has_value());
  if (!text) return make_unexpected(std::move(text.error()));
  auto focus = read_focus(copy->focus);
  if (!focus) return make_unexpected(std::move(focus.error()));
  // The field is parsed before it is refused, so a malformed value gets its own message and a
  // well-formed one the reason it has no place here.
  if (*focus) {
    return make_unexpected(ApiError(TovrekStatus::InvalidArgument,
                                    "focus is not read here: a transferred call is placed to the target the far "
                                    "end named, and a focus says so on a call it places itself"));
  }
  // Gathers the fields in the shape that media_call_request takes, so this path and place_call
  // describe their media alike. The config is copied in, not moved, because the frame below still
  // reads its destination, headers and description.
  const PlaceArguments args{*copy, *media, *settings, std::move(*codecs), *text, false};
  return write_call_output(
      out_placed,
      enter_call(stack, call, StackCall{.now_ms = now_ms},
                 [&](ApiStack& s, ua::CallHandle id,
                     const StackFrameContext& frame) -> Result<TovrekHandle, ApiError> {
                   StackInner& inner = s.inner();
                   // Kept outside the result because a referral can be used up whether or not the
                   // call was placed, and a Result holds either a handle or an error. It stays
                   // false when a step before the stack's answer refuses, such as a bad header or
                   // a full calls table, and the referral's handle then stays valid.
                   bool referral_ended = false;
                   // Wrapped in a lambda that runs at once, so that its early returns come back
                   // here and the handle of a spent referral is still retired after them.
                   auto placed = [&]() -> Result<TovrekHandle, ApiError> {
                     // Reads how to reach the far end, not whom to call: the target is the one the
                     // referral named, which is why read_place_config is not used here.
                     auto destination = read_destination(inner, *copy);
                     if (!destination) return make_unexpected(std::move(destination.error()));
                     auto headers = read_call_headers(inner, *copy);
                     if (!headers) return make_unexpected(std::move(headers.error()));
                     ua::ReferralCallOptions options{std::move(*headers), destination->transport,
                                                     destination->address, destination->keep_all_forks};
                     if (args.media_address) {
                       return mint_call_handle(inner, [&]() -> Result<ua::CallHandle, ApiError> {
                         auto made = inner.stack.accept_transfer_on_media(id, options, media_call_request(args),
                                                                          *frame.now);
                         // Copied before the outcome is tested; after the return below, a failed
                         // placement that ended the referral would leave a stale handle in the
                         // table.
                         referral_ended = made.referral_ended;
                         if (!made.placed)
                           return make_unexpected(media_call_error(made.placed.error(), *args.media_address));
                         keep_new_call(inner, *made.placed);
                         return *made.placed;
                       });
                     }
                     // Without a media address the application has to bring its own offer, and a
                     // config with neither is refused before the referral is touched.
                     auto offer = read_call_sdp(copy->sdp, copy->sdp_len);
                     if (!offer) return make_unexpected(std::move(offer.error()));
                     if (!*offer) return make_unexpected(call_without_offer());
                     return mint_call_handle(inner, [&]() -> Result<ua::CallHandle, ApiError> {
                       auto made = inner.stack.accept_referral(id, std::move(*offer), options, *frame.now);
                       // Same order as on the media path: first the fate of the referral, then
                       // that of the call.
                       referral_ended = made.referral_ended;
                       if (!made.placed) return make_unexpected(agent_error_to_status(made.placed.error()));
                       keep_new_call(inner, *made.placed);
                       return *made.placed;
                     });
                   }();
                   // A referral the agent has consumed is gone: its handle goes stale.
                   if (referral_ended) (void)inner.calls.take(call);
                   // The referral's slot is given up after the new handle is minted, so the new
                   // call needs a free slot of its own and cannot take over the old one.
                   return placed;
                 }));
}

// The refusal holds either an agent error, which is mapped as usual, or the one case that has no
// such error: a referral, which needs a call placed for it and cannot take one that is already
// there. A further alternative in the variant would end up with that second text.
ApiError placed_transfer_error(const stack::PlacedTransferRefusal& refusal) {
  if (const auto* agent = std::get_if<ua::Error>(&refusal.why)) return agent_error_to_status(*agent);
  return ApiError(TovrekStatus::WrongState,
                  "a referral asks this end to place the call it names: take it with tovrek_call_accept_transfer");
}

// Answers a transfer with a call the application has already placed. Both calls have handles, so
// nothing is minted or written back; they are resolved in one entry, so neither can go away
// between the lookup and the acceptance.
Result<void, ApiError> accept_call_transfer_placed(TovrekHandle stack, TovrekHandle call, TovrekHandle placed,
                                                   uint64_t now_ms) {
  return enter_call_pair(stack, call, placed, StackCall{.now_ms = now_ms},
                         [&](ApiStack& s, ua::CallHandle id, ua::CallHandle placed_id,
                             const StackFrameContext& frame) -> Result<void, ApiError> {
                           // The order of the two counts: first the call that received the
                           // transfer, then the one placed for it.
                           auto accepted = s.inner().stack.accept_transfer_placed(id, placed_id, *frame.now);
                           if (!accepted) return make_unexpected(placed_transfer_error(accepted.error()));
                           return {};
                         });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_call_place(TovrekHandle stack, TovrekHandle account,
                                                     const TovrekCallConfig* config, TovrekHandle* out_call,
                                                     uint64_t now_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::place_call(stack, account, config, out_call, now_ms); });
}

// The handle passed in is the call to be transferred; the one written back is the new leg.
extern "C" TOVREK_API TovrekStatus tovrek_call_consult(TovrekHandle stack, TovrekHandle call,
                                                       const TovrekCallConfig* config, TovrekHandle* out_consultation,
                                                       uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::consult_call(stack, call, config, out_consultation, now_ms); });
}

// When the referral is used up its handle goes stale even if this returns an error, so after a
// failure the application cannot count on a second try.
extern "C" TOVREK_API TovrekStatus tovrek_call_accept_transfer(TovrekHandle stack, TovrekHandle call,
                                                               const TovrekCallConfig* config,
                                                               TovrekHandle* out_placed, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::accept_call_transfer(stack, call, config, out_placed, now_ms); });
}

// For a transfer within a call, not for a referral, which is refused with a pointer to
// tovrek_call_accept_transfer.
extern "C" TOVREK_API TovrekStatus tovrek_call_accept_transfer_placed(TovrekHandle stack, TovrekHandle call,
                                                                      TovrekHandle placed, uint64_t now_ms) {
  return tovrek::ffi::run_export(
      [&] { return tovrek::ffi::accept_call_transfer_placed(stack, call, placed, now_ms); });
}
