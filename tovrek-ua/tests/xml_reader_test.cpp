#include "tovrek-ua/xml/reader.hpp"

#include <gtest/gtest.h>

#include "tovrek-ua/tests/print.hpp"

#include <string>

namespace tovrek::ua {
namespace {

using namespace std::string_literals;

constexpr XmlLimits kPidfLimits{65536, 8, 4096, 1024};

Result<XmlElement, XmlError> read_doc(std::string_view text, const XmlLimits& limits = kPidfLimits) {
  return XmlReader::document(text, limits);
}

XmlError doc_error(std::string_view text, const XmlLimits& limits = kPidfLimits) {
  auto r = read_doc(text, limits);
  EXPECT_FALSE(r.has_value()) << text.substr(0, 80);
  return r ? XmlError::not_utf8() : r.error();
}

std::string repeat_xml(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string nested(size_t levels) {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += "<e>";
  for (size_t i = 0; i < levels; ++i) out += "</e>";
  return out;
}

TEST(XmlReader, EveryDocumentErrorHasAMinimalInput) {
  struct Case {
    std::string input;
    XmlError error;
  } cases[] = {
      {"<", XmlError::malformed("a tag that never opens")},
      {"<?xml version='1.0'", XmlError::malformed("a processing instruction")},
      {"<!DOCTYPE a><a/>", XmlError::refused("a declaration or CDATA section")},
      {"<a><![CDATA[x]]></a>", XmlError::refused("a declaration or CDATA section")},
      {"<!-- open", XmlError::malformed("a comment")},
      {"<!-- -- >", XmlError::malformed("a comment")},
      {"<a", XmlError::malformed("a tag that never ends")},
      {"<a></a", XmlError::malformed("a tag that never ends")},
      {"<a b='>", XmlError::malformed("a tag that never ends")},
      {"<>", XmlError::malformed("a tag with no name")},
      {"< a/>", XmlError::malformed("a tag with no name")},
      {"<a>", XmlError::malformed("an element never closed")},
      {"", XmlError::malformed("no root element")},
      {"<!-- only a comment -->", XmlError::malformed("no root element")},
      {"<a/><b/>", XmlError::malformed("markup after the root element")},
      {"<a/>x", XmlError::malformed("text outside the root element")},
      {"x<a/>", XmlError::malformed("text outside the root element")},
      {"<a/></a>", XmlError::malformed("closing tag does not match")},
      {"<a></b>", XmlError::malformed("closing tag does not match")},
      {"</a>", XmlError::malformed("closing tag does not match")},
      {"<a></>", XmlError::malformed("closing tag does not match")},
      {"<a>&nbsp;</a>", XmlError::refused("an entity reference")},
      {"<a>&#0;</a>", XmlError::refused("a character reference")},
      {"<a>&amp</a>", XmlError::malformed("a reference that never ends")},
      {"<a>x\0y</a>"s, XmlError::refused("a character reference")},
  };
  for (const auto& c : cases) EXPECT_EQ(doc_error(c.input), c.error) << c.input;
}

TEST(XmlReader, ABomDeclarationCommentsAndWhiteSpaceReadLikeTheBareRoot) {
  auto r = read_doc(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a -->\n \t<root a=\"1\"/>\n<!-- b -->\r\n");
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->name, "root");
  EXPECT_EQ(r->attributes, " a=\"1\"");
  EXPECT_TRUE(r->children.empty());
  EXPECT_EQ(r->text, "");
}

TEST(XmlReader, TextJoinsOwnRunsAndSkipsWhiteSpaceOnlyRuns) {
  auto r = read_doc("<a>x<!-- c --><b/>y</a>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "xy");
  ASSERT_EQ(r->children.size(), 1u);
  EXPECT_EQ(r->children[0].name, "b");

  auto spaced = read_doc("<a>\n  <b>in</b>\n</a>");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->text, "");
  EXPECT_EQ(spaced->children[0].text, "in");

  // White space inside and around a run that is not blank is kept.
  auto kept = read_doc("<a> x y </a>");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, " x y ");
}

TEST(XmlReader, NamesAreComparedWithoutPrefixes) {
  auto r = read_doc("<p:a xmlns:p='x' xmlns:q='x'><q:b/></q:a>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "a");
  ASSERT_NE(r->child("b"), nullptr);
  EXPECT_EQ(r->child("B"), nullptr);
}

TEST(XmlReader, AQuotedGreaterThanSignStaysInTheValue) {
  auto r = read_doc("<a title=\"x>y\" other='>'>t</a>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "t");
  EXPECT_EQ(XmlReader::attribute(r->attributes, "title").value(), "x>y");
  EXPECT_EQ(XmlReader::attribute(r->attributes, "other").value(), ">");
}

TEST(XmlReader, DepthLimitAtNAndNPlusOne) {
  // With the PIDF limits the root may carry seven levels below it.
  EXPECT_TRUE(read_doc(nested(8)));
  EXPECT_EQ(doc_error(nested(9)), XmlError::too_large("nesting"));
  // An empty-element tag counts like a start tag.
  EXPECT_EQ(doc_error("<e><e><e><e><e><e><e><e><x/></e></e></e></e></e></e></e></e>"),
            XmlError::too_large("nesting"));
}

TEST(XmlReader, TokenLimitAtNAndNPlusOne) {
  // <a>, <b/>, <b/>, </a> and the end of input: five steps.
  std::string input = "<a><b/><b/></a>";
  EXPECT_TRUE(read_doc(input, {100, 8, 5, 100}));
  EXPECT_EQ(doc_error(input, {100, 8, 4, 100}), XmlError::too_large("element count"));
  EXPECT_EQ(doc_error("<a/>", {100, 8, 0, 100}), XmlError::too_large("element count"));
}

TEST(XmlReader, ByteLimitAtNAndNPlusOne) {
  EXPECT_TRUE(read_doc("<abcdefg/>", {10, 8, 10, 10}));
  EXPECT_EQ(doc_error("<abcdefgh/>", {10, 8, 10, 10}), XmlError::too_large("document"));
  // The byte order mark counts toward the length.
  EXPECT_EQ(doc_error("\xEF\xBB\xBF<abcdef/>", {10, 8, 10, 10}), XmlError::too_large("document"));
}

TEST(XmlReader, TextRunLimitAtNAndNPlusOne) {
  EXPECT_TRUE(read_doc("<a>" + std::string(1024, 'x') + "</a>"));
  EXPECT_EQ(doc_error("<a>" + std::string(1025, 'x') + "</a>"), XmlError::too_large("element content"));
}

TEST(XmlReader, ElementTextLimitCountsResolvedTextAcrossRuns) {
  XmlLimits limits{100, 8, 100, 4};
  EXPECT_TRUE(read_doc("<a>ab<b/>cd</a>", limits));
  EXPECT_EQ(doc_error("<a>ab<b/>cde</a>", limits), XmlError::too_large("element content"));
  // Five raw bytes that resolve to four.
  EXPECT_TRUE(read_doc("<a>&lt;bcd</a>", limits));
}

TEST(XmlReader, SkippedConstructsInOneCallAtNAndNPlusOne) {
  // Each "<?" "?>" is one skipped processing instruction; the root's tag ends the call.
  EXPECT_TRUE(read_doc(repeat_xml("<?" "?>", 8191) + "<a/>"));
  EXPECT_EQ(doc_error(repeat_xml("<?" "?>", 8192) + "<a/>"), XmlError::too_large("element count"));
  // White-space runs between comments count too.
  EXPECT_EQ(doc_error(repeat_xml("<!---->", 4096) + "\n" + repeat_xml("<!---->", 4096) + "<a/>"),
            XmlError::too_large("element count"));
}

TEST(XmlReader, TokenizerYieldsViewsIntoTheInput) {
  std::string_view cursor = "<p:a x='1'>t &amp; u</ p:a \f><b/>";
  auto t1 = XmlReader::next_token(cursor).value();
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->kind, XmlToken::Kind::Start);
  EXPECT_EQ(t1->name, "p:a");
  EXPECT_EQ(t1->attributes, " x='1'");
  auto t2 = XmlReader::next_token(cursor).value();
  EXPECT_EQ(t2->kind, XmlToken::Kind::Text);
  EXPECT_EQ(t2->text, "t &amp; u");
  auto t3 = XmlReader::next_token(cursor).value();
  EXPECT_EQ(t3->kind, XmlToken::Kind::End);
  EXPECT_EQ(t3->name, "p:a");
  auto t4 = XmlReader::next_token(cursor).value();
  EXPECT_EQ(t4->kind, XmlToken::Kind::Empty);
  EXPECT_EQ(t4->name, "b");
  EXPECT_EQ(XmlReader::next_token(cursor).value(), std::nullopt);
  // The opening's own marks may close a processing instruction and a comment.
  std::string_view short_forms = "<?><!-->";
  EXPECT_EQ(XmlReader::next_token(short_forms).value(), std::nullopt);
}

TEST(XmlReader, References) {
  EXPECT_EQ(XmlReader::reference("&#65;&#x41;&#x4a;&#x4A;").value(), "AAJJ");
  EXPECT_EQ(XmlReader::reference("&lt;&gt;&amp;&apos;&quot;").value(), "<>&'\"");
  EXPECT_EQ(XmlReader::reference("&#x20AC;&#128512;").value(), "\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(XmlReader::reference("plain").value(), "plain");
  EXPECT_EQ(XmlReader::reference("\t\n\r\f\x7F\xEF\xBF\xBD\xEF\xBF").value(), "\t\n\r\f\x7F\xEF\xBF\xBD\xEF\xBF");
  struct Case {
    std::string input;
    XmlError error;
  } cases[] = {
      {"&#X41;", XmlError::refused("a character reference")},
      {"&#0;", XmlError::refused("a character reference")},
      {"&#;", XmlError::refused("a character reference")},
      {"&#x;", XmlError::refused("a character reference")},
      {"&#12a;", XmlError::refused("a character reference")},
      {"&#xD800;", XmlError::refused("a character reference")},
      {"&#xFFFE;", XmlError::refused("a character reference")},
      {"&#x110000;", XmlError::refused("a character reference")},
      {"&#4294967296;", XmlError::refused("a character reference")},
      {"&#11;", XmlError::refused("a character reference")},
      {"&nbsp;", XmlError::refused("an entity reference")},
      {"&;", XmlError::refused("an entity reference")},
      {"&AMP;", XmlError::refused("an entity reference")},
      {"x&amp", XmlError::malformed("a reference that never ends")},
      {"&", XmlError::malformed("a reference that never ends")},
      {"&abcdefghijklmnop;", XmlError::malformed("a reference that never ends")},
      {std::string(1025, 'a'), XmlError::too_large("value")},
      // Raw, the characters XML forbids are refused as their references are.
      {"a\0b"s, XmlError::refused("a character reference")},
      {"\x1B[31m", XmlError::refused("a character reference")},
      {"bell\x07", XmlError::refused("a character reference")},
      {"\x0B", XmlError::refused("a character reference")},
      {"x\xEF\xBF\xBE", XmlError::refused("a character reference")},
      {"\xEF\xBF\xBF&amp;", XmlError::refused("a character reference")},
  };
  for (const auto& c : cases) {
    auto r = XmlReader::reference(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  // A name of fifteen bytes is still read (and refused as unknown); sixteen never end.
  EXPECT_EQ(XmlReader::reference("&abcdefghijklmno;").error(), XmlError::refused("an entity reference"));
  EXPECT_TRUE(XmlReader::reference(std::string(1024, 'a')));
}

TEST(XmlReader, AttributeLookup) {
  EXPECT_EQ(XmlReader::attribute(" xml:lang=\"en\"", "lang").value(), "en");
  EXPECT_EQ(XmlReader::attribute(" xml:lang=\"en\"", "LANG").value(), "en");
  EXPECT_EQ(XmlReader::attribute(" a='1' a='2'", "a").value(), "1");
  EXPECT_EQ(XmlReader::attribute("a='1'b = \"2\"", "b").value(), "2");
  EXPECT_EQ(XmlReader::attribute(" a='x&amp;y'", "a").value(), "x&y");
  EXPECT_EQ(XmlReader::attribute(" a=''", "a").value(), "");
  EXPECT_EQ(XmlReader::attribute(" a='\0'"s, "a").error(), XmlError::refused("a character reference"));
  EXPECT_EQ(XmlReader::attribute(" a='1'", "b").value(), std::nullopt);
  EXPECT_EQ(XmlReader::attribute("", "b").value(), std::nullopt);
  // An unquoted first value fails every lookup; after the sought one it goes unnoticed.
  EXPECT_EQ(XmlReader::attribute(" a=1 id='x'", "id").error(), XmlError::malformed("attribute value is not quoted"));
  EXPECT_EQ(XmlReader::attribute(" id='x' a=1", "id").value(), "x");

  struct Case {
    std::string text;
    XmlError error;
  } cases[] = {
      {" a", XmlError::malformed("attribute without a value")},
      {" a=", XmlError::malformed("attribute value is not quoted")},
      {" a=b", XmlError::malformed("attribute value is not quoted")},
      {" a=\"b", XmlError::malformed("attribute value never closes")},
      {" a='", XmlError::malformed("attribute value never closes")},
      {" a='" + std::string(1025, 'v') + "'", XmlError::too_large("attribute value")},
      {" a='&bogus;'", XmlError::refused("an entity reference")},
  };
  for (const auto& c : cases) EXPECT_EQ(XmlReader::attributes(c.text, "a").error(), c.error) << c.text;
  EXPECT_EQ(XmlReader::attribute(" a='" + std::string(1024, 'v') + "'", "a").value(), std::string(1024, 'v'));
}

TEST(XmlReader, AttributeCountAtNAndNPlusOne) {
  auto attrs = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += " a" + std::to_string(i) + "='v'";
    return s;
  };
  EXPECT_EQ(XmlReader::attribute(attrs(23), "id").value(), std::nullopt);
  EXPECT_EQ(XmlReader::attribute(attrs(24), "id").error(), XmlError::too_large("attribute count"));
  // The 24th examined may still be the one sought.
  EXPECT_EQ(XmlReader::attribute(attrs(23) + " id='x'", "id").value(), "x");
}

TEST(XmlReader, ValuesTakenAsTextMustBeUtf8) {
  EXPECT_EQ(XmlReader::attribute(" a='\xFF'", "a").error(), XmlError::not_utf8());
  EXPECT_EQ(XmlReader::attributes(" a='\xFF'", "a").value(), "\xFF");
  auto r = read_doc("<a><b>\xC3</b></a>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->child_text("b").error(), XmlError::not_utf8());
}

TEST(XmlReader, ChildTextIsTrimmedOfTheWiderWhiteSpace) {
  auto r = read_doc("<a><b>\f\n x y \t</b><c/><c>second</c></a>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->child_text("b").value(), "x y");
  EXPECT_EQ(r->child_text("c").value(), "");  // the first c, empty
  EXPECT_EQ(r->child_text("d").value(), std::nullopt);
}

TEST(XmlReader, StateAttribute) {
  EXPECT_EQ(XmlReader::state_attribute("").value(), ElementState::Full);
  EXPECT_EQ(XmlReader::state_attribute(" state='full'").value(), ElementState::Full);
  EXPECT_EQ(XmlReader::state_attribute(" state='PARTIAL'").value(), ElementState::Partial);
  EXPECT_EQ(XmlReader::state_attribute(" state=\"Deleted\"").value(), ElementState::Deleted);
  EXPECT_EQ(XmlReader::state_attribute(" state=''").error(),
            XmlError::malformed("state is not full, partial or deleted"));
  EXPECT_EQ(XmlReader::state_attribute(" state").error(), XmlError::malformed("attribute without a value"));
}

TEST(XmlReader, ErrorsHaveATextForm) {
  EXPECT_EQ(to_string(XmlError::malformed("a comment")), "Malformed(\"a comment\")");
  EXPECT_EQ(to_string(XmlError::not_utf8()), "NotUtf8");
}

}  // namespace
}  // namespace tovrek::ua
