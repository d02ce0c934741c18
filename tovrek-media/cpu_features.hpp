#pragma once
// Whether the processor running us has the wider vector instructions that
// some loops are also built for (with a target attribute); asked once.
#if defined(__x86_64__) && defined(__GNUC__)
#define TOVREK_MEDIA_AVX2 1
#endif

namespace tovrek::media {

#if defined(TOVREK_MEDIA_AVX2)
inline bool have_avx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace tovrek::media
