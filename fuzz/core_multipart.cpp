// The multipart reader over arbitrary bytes: the first line is the media
// type, the rest the body. What reads is written again and must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tovrek-core/multipart.hpp"

using namespace tovrek;
using namespace tovrek::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t nl = all.find('\n');
  std::string_view type_text = nl == std::string_view::npos ? all : all.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
  auto type = MediaType::parse(type_text);
  if (!type) return 0;
  auto mp = Multipart::parse(*type, as_bytes(body));
  if (!mp) return 0;
  if (mp->parts.empty() || mp->parts.size() > MultipartLimits::parts) abort();
  (void)mp->find("application", "sdp");
  MultipartBuilder b;
  for (const Part& p : mp->parts)
    b.part(PartSpec{p.content_type ? std::string(p.content_type->value) : "text/plain",
                    Bytes(p.body.begin(), p.body.end()), std::nullopt, std::nullopt});
  auto w = b.write();
  if (!w) return 0;
  auto wt = MediaType::parse(w->content_type);
  if (!wt) abort();
  auto back = Multipart::parse(*wt, w->body);
  if (w->body.size() <= MultipartLimits::body_bytes && !back) abort();
  if (back && back->parts.size() != mp->parts.size()) abort();
  return 0;
}
