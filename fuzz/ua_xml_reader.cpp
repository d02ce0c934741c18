// The XML reader on arbitrary bytes: the tree builder, the tokenizer on its own,
// and attribute lookups and state attributes on every element read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tovrek-ua/xml/reader.hpp"

namespace {

using tovrek::ua::XmlElement;
using tovrek::ua::XmlReader;

void visit(const XmlElement& e) {
  (void)XmlReader::attribute(e.attributes, "id");
  (void)XmlReader::attributes(e.attributes, "lang");
  (void)XmlReader::state_attribute(e.attributes);
  (void)e.child_text("note");
  for (const auto& c : e.children) visit(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto root = XmlReader::document(input, {65536, 8, 4096, 1024});
  if (root) visit(*root);
  std::string_view cursor = input;
  for (int i = 0; i < 4096; ++i) {
    auto token = XmlReader::next_token(cursor);
    if (!token || !*token) break;
  }
  (void)XmlReader::reference(input.substr(0, 2048));
  return 0;
}
