#include "tovrek-ua/subscription/dialog_info.hpp"

#include <array>
#include <utility>

#include "tovrek-base/text.hpp"
#include "tovrek-ua/xml/number.hpp"

namespace tovrek::ua {

std::string to_string(const DialogInfoError& e) {
  if (e.kind == DialogInfoError::Kind::NotDialogInfo) return "NotDialogInfo";
  return to_string(XmlError{static_cast<XmlError::Kind>(static_cast<int>(e.kind)), e.text});
}

namespace {

using tl::make_unexpected;
using DialogInfoErrorKind = DialogInfoError::Kind;

DialogInfoError xml(const XmlError& e) { return from_xml_error<DialogInfoError>(e); }
DialogInfoError malformed_dialog_info(std::string_view t) { return {DialogInfoErrorKind::Malformed, t}; }
DialogInfoError dialog_info_too_large(std::string_view t) { return {DialogInfoErrorKind::TooLarge, t}; }

constexpr std::array<std::pair<std::string_view, DialogPhase>, 5> kPhases{{
    {"trying", DialogPhase::Trying},
    {"proceeding", DialogPhase::Proceeding},
    {"early", DialogPhase::Early},
    {"confirmed", DialogPhase::Confirmed},
    {"terminated", DialogPhase::Terminated},
}};

constexpr std::array<std::pair<std::string_view, EndCause>, 7> kEndCauses{{
    {"cancelled", EndCause::Cancelled},
    {"rejected", EndCause::Rejected},
    {"replaced", EndCause::Replaced},
    {"local-bye", EndCause::LocalBye},
    {"remote-bye", EndCause::RemoteBye},
    {"error", EndCause::Error},
    {"timeout", EndCause::Timeout},
}};

enum class TextTarget { None, Phase, Duration, Identity };
enum class Selected { None, Local, Remote };

}  // namespace

Result<DialogInfo, DialogInfoError> DialogInfoReader::dialog_head(std::string_view attributes) {
  DialogInfo info;
  TOVREK_TRY_ASSIGN_MAP(version, XmlReader::attributes(attributes, "version"), xml);
  if (version) info.version = static_cast<uint32_t>(parse_unsigned(*version, UINT32_MAX).value_or(0));
  TOVREK_TRY_ASSIGN_MAP(state, XmlReader::attributes(attributes, "state"), xml);
  info.full = !(state && ascii_iequals(*state, "partial"));
  TOVREK_TRY_ASSIGN_MAP(entity, XmlReader::attribute(attributes, "entity"), xml);
  info.entity = std::move(entity);
  return info;
}

Result<WatchedDialog, DialogInfoError> DialogInfoReader::dialog(std::string_view attributes) {
  WatchedDialog d;
  TOVREK_TRY_ASSIGN_MAP(id, XmlReader::attribute(attributes, "id"), xml);
  if (!id) return make_unexpected(malformed_dialog_info("a dialog with no id"));
  d.id = std::move(*id);
  TOVREK_TRY_ASSIGN_MAP(call_id, XmlReader::attribute(attributes, "call-id"), xml);
  d.call_id = std::move(call_id);
  TOVREK_TRY_ASSIGN_MAP(local_tag, XmlReader::attribute(attributes, "local-tag"), xml);
  d.local_tag = std::move(local_tag);
  TOVREK_TRY_ASSIGN_MAP(remote_tag, XmlReader::attribute(attributes, "remote-tag"), xml);
  d.remote_tag = std::move(remote_tag);
  TOVREK_TRY_ASSIGN_MAP(direction, XmlReader::attributes(attributes, "direction"), xml);
  if (direction) {
    if (ascii_iequals(*direction, "initiator"))
      d.direction = Side::Locally;
    else if (ascii_iequals(*direction, "recipient"))
      d.direction = Side::Remotely;
  }
  return d;
}

Result<void, DialogInfoError> DialogInfoReader::state(std::string_view attributes, WatchedDialog* open) {
  TOVREK_TRY_ASSIGN_MAP(event, XmlReader::attributes(attributes, "event"), xml);
  std::optional<EndCause> ended;
  if (event)
    for (const auto& [name, cause] : kEndCauses)
      if (ascii_iequals(*event, name)) ended = cause;
  TOVREK_TRY_ASSIGN_MAP(code_text, XmlReader::attributes(attributes, "code"), xml);
  std::optional<uint16_t> code;
  if (code_text) {
    auto v = parse_unsigned(*code_text, UINT16_MAX);
    if (v && *v >= 100 && *v <= 699) code = static_cast<uint16_t>(*v);
  }
  if (open != nullptr) {
    open->ended = ended;
    open->code = code;
  }
  return {};
}

Result<DialogInfo, DialogInfoError> DialogInfoReader::read(ByteSpan body) {
  if (body.size() > kMaxBytes) return make_unexpected(dialog_info_too_large("document"));
  std::string_view cursor = as_text(body);
  std::optional<DialogInfo> info;
  std::optional<WatchedDialog> open;
  Selected selected = Selected::None;
  TextTarget target = TextTarget::None;
  std::vector<std::string_view> stack;
  size_t tokens = 0;

  auto participant = [&]() -> Participant* {
    if (!open || selected == Selected::None) return nullptr;
    return selected == Selected::Local ? &open->local : &open->remote;
  };
  auto close_element = [&](std::string_view name, bool end_tag) -> Result<void, DialogInfoError> {
    if (end_tag) {
      if (stack.empty() || stack.back() != name)
        return make_unexpected(malformed_dialog_info("closing tag does not match"));
      stack.pop_back();
    }
    if (name == "local" || name == "remote") selected = Selected::None;
    if (name == "dialog" && open) {
      if (info->dialogs.size() == kMaxDialogs) return make_unexpected(dialog_info_too_large("dialog count"));
      info->dialogs.push_back(std::move(*open));
      open.reset();
    }
    target = TextTarget::None;
    return {};
  };

  while (true) {
    TOVREK_TRY_ASSIGN_MAP(token, XmlReader::next_token(cursor), xml);
    if (!token) break;
    const XmlToken& tok = *token;
    std::string_view name = local_name(tok.name);
    switch (tok.kind) {
      case XmlToken::Kind::Start:
      case XmlToken::Kind::Empty: {
        if (stack.size() >= kMaxDepth) return make_unexpected(dialog_info_too_large("nesting"));
        target = TextTarget::None;
        if (!info) {
          if (name != "dialog-info") return make_unexpected(DialogInfoError{DialogInfoErrorKind::NotDialogInfo, {}});
          auto head = dialog_head(tok.attributes);
          if (!head) return make_unexpected(head.error());
          info = std::move(*head);
        } else if (name == "dialog") {
          auto d = dialog(tok.attributes);
          if (!d) return make_unexpected(d.error());
          open = std::move(*d);
        } else if (name == "state" && !stack.empty() && stack.back() == "dialog") {
          auto s = state(tok.attributes, open ? &*open : nullptr);
          if (!s) return make_unexpected(s.error());
          target = TextTarget::Phase;
        } else if (name == "local") {
          selected = Selected::Local;
        } else if (name == "remote") {
          selected = Selected::Remote;
        } else if (name == "identity" && selected != Selected::None) {
          TOVREK_TRY_ASSIGN_MAP(display, XmlReader::attribute(tok.attributes, "display"), xml);
          if (Participant* p = participant()) p->display = std::move(display);
          target = TextTarget::Identity;
        } else if (name == "target" && selected != Selected::None) {
          TOVREK_TRY_ASSIGN_MAP(uri, XmlReader::attribute(tok.attributes, "uri"), xml);
          if (Participant* p = participant()) p->target = std::move(uri);
        } else if (name == "duration") {
          target = TextTarget::Duration;
        }
        if (tok.kind == XmlToken::Kind::Empty) {
          auto closed = close_element(name, false);
          if (!closed) return make_unexpected(closed.error());
        } else {
          stack.push_back(name);
        }
        break;
      }
      case XmlToken::Kind::End: {
        auto closed = close_element(name, true);
        if (!closed) return make_unexpected(closed.error());
        break;
      }
      case XmlToken::Kind::Text: {
        if (target == TextTarget::None) break;
        TOVREK_TRY_ASSIGN_MAP(resolved, XmlReader::reference(tok.text), xml);
        std::string_view text = trim_wide_space(resolved);
        if (target == TextTarget::Phase) {
          if (open) {
            open->phase = DialogPhase::Unknown;
            for (const auto& [word, phase] : kPhases)
              if (ascii_iequals(text, word)) open->phase = phase;
          }
        } else {
          if (!is_utf8(text)) return make_unexpected(DialogInfoError{DialogInfoErrorKind::NotUtf8, {}});
          if (target == TextTarget::Duration) {
            auto secs = parse_unsigned(text, UINT64_MAX);
            if (secs && open) open->duration = Duration::from_secs(*secs);
          } else if (Participant* p = participant()) {
            p->identity = std::string(text);
          }
        }
        break;
      }
    }
    if (++tokens == kMaxTokens) return make_unexpected(dialog_info_too_large("element count"));
  }
  if (!info) return make_unexpected(DialogInfoError{DialogInfoErrorKind::NotDialogInfo, {}});
  if (!stack.empty()) return make_unexpected(malformed_dialog_info("an element never closed"));
  return std::move(*info);
}

}  // namespace tovrek::ua
