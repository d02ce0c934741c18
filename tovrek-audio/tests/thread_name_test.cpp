#include "tovrek-audio/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace tovrek::audio {
namespace {

TEST(ThreadName, LongEngineNamesAreShortenedOneWay) {
  EXPECT_EQ(system_thread_name(kPumpThreadName), "tovrek-audio");
  EXPECT_EQ(system_thread_name(kOpenThreadName), "tovrek-au-open");
  EXPECT_EQ(system_thread_name(kProbeThreadName), "tovrek-au-probe");
  EXPECT_EQ(system_thread_name(kCloseThreadName), "tovrek-au-close");
  EXPECT_EQ(system_thread_name("tovrek-audio-something-long"), "tovrek-au-somet");
  EXPECT_EQ(system_thread_name("a-very-long-thread-name"), "a-very-long-thr");
  EXPECT_EQ(system_thread_name("exactly-15-byte"), "exactly-15-byte");
}

TEST(ThreadName, NamesTheCallingThread) {
  std::thread t([] {
    ASSERT_TRUE(name_current_thread(kProbeThreadName));
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    EXPECT_STREQ(name, "tovrek-au-probe");
  });
  t.join();
}

}  // namespace
}  // namespace tovrek::audio
