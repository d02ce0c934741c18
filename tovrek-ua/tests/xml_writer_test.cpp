#include "tovrek-ua/xml/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek-ua/xml/reader.hpp"

namespace tovrek::ua {
namespace {

struct Written {
  bool ok;
  std::string out;
  std::string_view refusal;
};

Written escape(std::string_view text, bool attr) {
  std::string out;
  auto r = XmlWriter::escape(out, text, attr);
  return {r.has_value(), out, r ? std::string_view{} : r.error().sentence};
}

Written escape_text(std::string_view text) {
  std::string out;
  auto r = XmlWriter::escape_text(out, text);
  return {r.has_value(), out, r ? std::string_view{} : r.error().sentence};
}

TEST(XmlWriter, EscapingTable) {
  struct Row {
    std::string in;
    std::string text;       // checked escape, text mode ("!" + sentence when refused)
    std::string attribute;  // checked escape, attribute mode
    std::string presence;   // presence escape
  } rows[] = {
      {"\t", "\t", "&#9;", "\t"},
      {"\n", "\n", "&#10;", "\n"},
      {"\r", "&#13;", "&#13;", "\r"},
      {"\"", "&quot;", "&quot;", "&quot;"},
      {"&", "&amp;", "&amp;", "&amp;"},
      {"'", "&apos;", "&apos;", "&apos;"},
      {"<", "&lt;", "&lt;", "&lt;"},
      {">", "&gt;", "&gt;", "&gt;"},
      {"\x01", "!a control character", "!a control character", "!a character XML cannot carry"},
      {"\x0B", "!a control character", "!a control character", "!a character XML cannot carry"},
      {"\x1F", "!a control character", "!a control character", "!a character XML cannot carry"},
      {"\x7F", "!a control character", "!a control character", "\x7F"},
      {"\xC2\x80", "!a control character", "!a control character", "\xC2\x80"},
      {"\xC2\x9F", "!a control character", "!a control character", "\xC2\x9F"},
      {"\xC2\xA0", "\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},
      {"\xEF\xBF\xBE", "!a character XML excludes", "!a character XML excludes", "!a character XML cannot carry"},
      {"\xEF\xBF\xBF", "!a character XML excludes", "!a character XML excludes", "!a character XML cannot carry"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  auto shown = [](const Written& w) { return w.ok ? w.out : "!" + std::string(w.refusal); };
  for (const auto& row : rows) {
    EXPECT_EQ(shown(escape(row.in, false)), row.text) << row.in;
    EXPECT_EQ(shown(escape(row.in, true)), row.attribute) << row.in;
    EXPECT_EQ(shown(escape_text(row.in)), row.presence) << row.in;
  }
}

TEST(XmlWriter, TabsAndLineFeedsStayInTextAndAreEscapedInAttributes) {
  EXPECT_EQ(escape("a\tb\nc\rd", false).out, "a\tb\nc&#13;d");
  EXPECT_EQ(escape("a\tb\nc\rd", true).out, "a&#9;b&#10;c&#13;d");
  EXPECT_EQ(escape_text("a\tb\nc\rd\x7F").out, "a\tb\nc\rd\x7F");
  EXPECT_EQ(escape_text("a\x0B").refusal, "a character XML cannot carry");
}

TEST(XmlWriter, CheckedEscapeLengthAtNAndNPlusOne) {
  EXPECT_TRUE(escape(std::string(1024, 'a'), false).ok);
  EXPECT_EQ(escape(std::string(1025, 'a'), false).refusal, "a value too long to read back");
  // 1020 letters and one ampersand escape to 1025 bytes.
  EXPECT_EQ(escape(std::string(1020, 'a') + "&", false).refusal, "a value too long to read back");
  // 1019 letters and one ampersand escape to exactly 1024.
  EXPECT_TRUE(escape(std::string(1019, 'a') + "&", false).ok);
  EXPECT_TRUE(escape(std::string(204, '&'), true).ok);
  EXPECT_EQ(escape(std::string(205, '&'), true).refusal, "a value too long to read back");
  EXPECT_EQ(escape(std::string(1023, 'a') + "<", false).refusal, "a value too long to read back");
}

TEST(XmlWriter, StartTag) {
  std::string out;
  std::vector<XmlAttribute> attrs{{"id", "a&b"}, {"label", "x"}};
  ASSERT_TRUE(XmlWriter::start_tag(out, 2, "stream", attrs));
  EXPECT_EQ(out, "    <stream id=\"a&amp;b\" label=\"x\">");

  std::string bare;
  ASSERT_TRUE(XmlWriter::start_tag(bare, 1, "a", {}));
  EXPECT_EQ(bare, "  <a>");

  std::string empty;
  std::vector<XmlAttribute> with_empty{{"id", "x"}, {"label", ""}};
  EXPECT_EQ(XmlWriter::start_tag(empty, 1, "a", with_empty).error().sentence, "an empty attribute");

  std::string control;
  std::vector<XmlAttribute> with_control{{"id", "\x01"}};
  EXPECT_EQ(XmlWriter::start_tag(control, 1, "a", with_control).error().sentence, "a control character");
}

TEST(XmlWriter, WhatTheCheckedEscapeWritesReadsBack) {
  const std::string value = "tab\there, line\nfeed, cr\r, <&>\"' and \xC3\xA9";
  std::string doc = "<r>";
  std::vector<XmlAttribute> attrs{{"v", value}};
  ASSERT_TRUE(XmlWriter::start_tag(doc, 1, "e", attrs));
  ASSERT_TRUE(XmlWriter::escape(doc, value, false));
  doc += "</e></r>";
  auto root = XmlReader::document(doc, {65536, 8, 4096, 4096});
  ASSERT_TRUE(root);
  const XmlElement* e = root->child("e");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(XmlReader::attribute(e->attributes, "v").value(), value);
  EXPECT_EQ(e->text, value);
}

}  // namespace
}  // namespace tovrek::ua
