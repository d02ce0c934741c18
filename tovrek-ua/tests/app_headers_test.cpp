// The checks on header fields the application adds to requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_records.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
using HeaderKind = AppHeaderError::Kind;

// One row of the table: a field, the kind of request it is meant for, and the verdict. The offset
// counts only for ControlByte rows and the reserved name only for WrittenByTheStack rows.
struct HeaderCase {
  std::string name;
  std::string value;
  HeaderForm form;
  std::optional<HeaderKind> refused;  // none: passes
  size_t offset = 0;
  std::string_view reserved = {};
};

TEST(AppHeaders, Table) {
  // The same field can be allowed in one form and refused in the other, because what the stack
  // writes itself depends on the request. Supported, Session-Expires and Allow may be added to a
  // REGISTER but not elsewhere; Expires is the other way round.
  const auto R = HeaderForm::Register;
  const auto O = HeaderForm::Other;
  // Names are resolved before they are judged, so case and compact forms make no difference: v and
  // VIA are both Via. In values a tab and bytes above 0x7f pass, while CR, LF, NUL and DEL do not.
  // The offset is that of the first bad byte: in "<sip:a@b>\n" nine characters come before the
  // line feed, giving 9. The string with a NUL is built with its length, or it would end there.
  const std::vector<HeaderCase> cases = {
      {"v", "x", O, HeaderKind::WrittenByTheStack, 0, "Via"},
      {"VIA", "x", R, HeaderKind::WrittenByTheStack, 0, "Via"},
      {"via", "x", O, HeaderKind::WrittenByTheStack, 0, "Via"},
      {"k", "x", R, std::nullopt},  // compact Supported
      {"k", "x", O, HeaderKind::WrittenByTheStack, 0, "Supported"},
      {"x", "1800", O, HeaderKind::WrittenByTheStack, 0, "Session-Expires"},
      {"x", "1800", R, std::nullopt},
      {"Expires", "60", R, HeaderKind::WrittenByTheStack, 0, "Expires"},
      {"Expires", "60", O, std::nullopt},
      {"Allow", "INVITE", R, std::nullopt},
      {"Allow", "INVITE", O, HeaderKind::WrittenByTheStack, 0, "Allow"},
      {"proxy-authorization", "x", R, HeaderKind::WrittenByTheStack, 0, "Proxy-Authorization"},
      {"Content-Length", "0", R, HeaderKind::WrittenByTheStack, 0, "Content-Length"},
      {"X-Tenant", std::string("a\r\nb: c"), O, HeaderKind::ControlByte, 1},
      {"X-Tenant", "a\tb", O, std::nullopt},
      {"X-Tenant", std::string("abcd\x7f"), O, HeaderKind::ControlByte, 4},
      {"X-Tenant", std::string("caf\xc3\xa9"), O, std::nullopt},
      {"X-Tenant", std::string("a\0b", 3), O, HeaderKind::ControlByte, 1},
      {"X Tenant", "fine", O, HeaderKind::NotAName},
      {"", "fine", O, HeaderKind::NotAName},
      {"", std::string("a\nb"), O, HeaderKind::NotAName},  // the name is judged first
      {"Contact", std::string("<sip:a@b>\n"), O, HeaderKind::ControlByte, 9},  // then the value
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    auto got = check_app_headers(c.name, c.value, c.form);
    if (!c.refused) {
      ASSERT_TRUE(got);
      // A pass hands back the resolved name, so callers can store that and need not look the name
      // up again.
      EXPECT_TRUE(*got == *core::HeaderName::lookup(c.name));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.refused);
    // The other refusals are not about a place in the value, so their offset is left unchecked.
    if (c.refused == HeaderKind::ControlByte) {
      EXPECT_EQ(got.error().offset, c.offset);
    }
    if (c.refused == HeaderKind::WrittenByTheStack) {
      EXPECT_EQ(got.error().name, c.reserved);
    }
  }
}

TEST(AppHeaders, Texts) {
  EXPECT_EQ(to_string(AppHeaderError{HeaderKind::NotAName, 0, {}}), "the name is not a token");
  // The offset in the text is that of the carriage return, at index 1 right after the "a".
  EXPECT_EQ(to_string(check_app_headers("X-A", "a\r\nb", HeaderForm::Other).error()),
            "the value carries a control byte at offset 1, and a line break there would start a field nobody wrote");
  // The compact "i" is reported under its full name, which tells the application which field it
  // collided with.
  EXPECT_EQ(to_string(check_app_headers("i", "x", HeaderForm::Register).error()),
            "Call-ID is written by the stack itself, and a second line of it is a message the two ends read "
            "differently");
}

std::vector<std::pair<core::HeaderName, std::string>> fields(
    std::initializer_list<std::pair<std::string_view, std::string>> list) {
  std::vector<std::pair<core::HeaderName, std::string>> out;
  // The lookup is used without a test for failure, so the lists passed in may hold only
  // well-formed names. Bad names are the business of the table above.
  for (const auto& [name, value] : list) out.emplace_back(core::HeaderName::lookup(name)->to_owned(), value);
  return out;
}

TEST(SetCallHeaders, ReplacesTheWholeListWithCanonicalNames) {
  Agent a = agent();
  CallHandle call = a.next_call_handle();
  AgentInternals::calls(a).tables().calls.emplace(call, CallRecord{});
  // "subject" goes in and "Subject" is stored: the list keeps the canonical spelling, while a name
  // unknown to the stack keeps its own.
  ASSERT_TRUE(a.call_commands().set_call_headers(call, fields({{"subject", "hello"}, {"X-Tenant", "blue"}})));
  EXPECT_EQ(AgentInternals::calls(a).tables().calls.at(call).addressing.app_headers,
            (HeaderList{{"Subject", "hello"}, {"X-Tenant", "blue"}}));
  // A second call replaces and does not add, so neither earlier field survives. An empty list is
  // therefore the way to clear them.
  ASSERT_TRUE(a.call_commands().set_call_headers(call, fields({{"X-Other", "1"}})));
  EXPECT_EQ(AgentInternals::calls(a).tables().calls.at(call).addressing.app_headers, (HeaderList{{"X-Other", "1"}}));
  ASSERT_TRUE(a.call_commands().set_call_headers(call, {}));
  EXPECT_TRUE(AgentInternals::calls(a).tables().calls.at(call).addressing.app_headers.empty());
}

TEST(SetCallHeaders, ARefusalNamesTheFieldAndKeepsTheOldList) {
  Agent a = agent();
  CallHandle call = a.next_call_handle();
  AgentInternals::calls(a).tables().calls.emplace(call, CallRecord{});
  ASSERT_TRUE(a.call_commands().set_call_headers(call, fields({{"X-Tenant", "blue"}})));
  // The refused field stands between two good ones. X-A was already found acceptable by then, yet
  // it must not be stored: the list changes as a whole or not at all. Supported is refused, so a
  // call's fields are held to the Other form, not the Register one.
  auto refused = a.call_commands().set_call_headers(call, fields({{"X-A", "1"}, {"supported", "timer"}, {"X-B", "2"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "cannot take the header field: Supported is written by the stack itself, and a second line of it is a "
            "message the two ends read differently");
  EXPECT_EQ(AgentInternals::calls(a).tables().calls.at(call).addressing.app_headers,
            (HeaderList{{"X-Tenant", "blue"}}));
}

TEST(SetCallHeaders, AnUnknownCallIsNoSuchCall) {
  Agent a = agent();
  // The empty list has no field to refuse, so the error can only come from the lookup of the call.
  // An unknown handle must not pass as a change that did nothing.
  auto refused = a.call_commands().set_call_headers(5, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "no such call");
}

}  // namespace
}  // namespace tovrek::ua
