#pragma once
// Dialog-info documents (RFC 4235, application/dialog-info+xml), read in one
// streaming pass over the XML tokenizer into the version, full or partial, the
// entity and the dialogs reported. Identities and targets are kept as text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/xml/reader.hpp"

namespace tovrek::ua {

enum class Side { Locally, Remotely };
enum class DialogPhase { Trying, Proceeding, Early, Confirmed, Terminated, Unknown };
enum class EndCause { Cancelled, Rejected, Replaced, LocalBye, RemoteBye, Error, Timeout };

struct Participant {
  std::optional<std::string> identity;
  std::optional<std::string> display;
  std::optional<std::string> target;
  bool operator==(const Participant&) const = default;
};

struct WatchedDialog {
  std::string id;
  std::optional<std::string> call_id;
  std::optional<std::string> local_tag;
  std::optional<std::string> remote_tag;
  std::optional<Side> direction;
  DialogPhase phase = DialogPhase::Unknown;
  std::optional<EndCause> ended;
  std::optional<uint16_t> code;
  std::optional<Duration> duration;
  Participant local;
  Participant remote;
  bool operator==(const WatchedDialog&) const = default;
};

struct DialogInfo {
  uint32_t version = 0;
  bool full = true;
  std::optional<std::string> entity;
  std::vector<WatchedDialog> dialogs;
  bool operator==(const DialogInfo&) const = default;
};

struct DialogInfoError {
  enum class Kind { Malformed, Refused, TooLarge, NotUtf8, NotDialogInfo };
  Kind kind;
  std::string_view text;
  bool operator==(const DialogInfoError&) const = default;
};
// Text form: Malformed("a dialog with no id"), NotDialogInfo.
std::string to_string(const DialogInfoError& e);

struct DialogInfoReader {
  static Result<DialogInfo, DialogInfoError> read(ByteSpan body);
  static Result<DialogInfo, DialogInfoError> read(std::string_view body) { return read(as_bytes(body)); }
  // The root's attributes into a fresh document.
  static Result<DialogInfo, DialogInfoError> dialog_head(std::string_view attributes);
  // A dialog element's attributes into a fresh dialog.
  static Result<WatchedDialog, DialogInfoError> dialog(std::string_view attributes);
  // A state element's attributes, written into `open` when a dialog is open.
  static Result<void, DialogInfoError> state(std::string_view attributes, WatchedDialog* open);

  static constexpr size_t kMaxBytes = 65536;
  static constexpr size_t kMaxDepth = 8;
  static constexpr size_t kMaxTokens = 8192;
  static constexpr size_t kMaxDialogs = 512;
};

}  // namespace tovrek::ua
