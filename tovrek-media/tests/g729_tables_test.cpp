// The compiled G.729 tables equal the ITU data file they are generated from.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tovrek-media/g729/comfort_noise.hpp"
#include "tovrek-media/g729/tables.hpp"
#include "testing/source_paths.hpp"

namespace g729 = tovrek::media::g729;

namespace {

// Just enough JSON for the data file: objects, arrays, strings and integers.
struct JsonTable {
  std::string type;
  std::vector<long long> dims, values;
};

class Reader {
 public:
  explicit Reader(std::string text) : s_(std::move(text)) {}

  std::map<std::string, JsonTable> tables() {
    std::map<std::string, JsonTable> out;
    if (s_.empty()) return out;
    expect('{');
    while (true) {
      const std::string key = string();
      expect(':');
      if (key == "tables") {
        expect('{');
        while (true) {
          const std::string name = string();
          expect(':');
          out[name] = table();
          if (!more('}')) break;
        }
      } else {
        skip_value();
      }
      if (!more('}')) break;
    }
    return out;
  }

 private:
  JsonTable table() {
    JsonTable t;
    expect('{');
    while (true) {
      const std::string key = string();
      expect(':');
      if (key == "type") t.type = string();
      else if (key == "dims") t.dims = numbers();
      else if (key == "values") t.values = numbers();
      else skip_value();
      if (!more('}')) break;
    }
    return t;
  }
  std::vector<long long> numbers() {
    std::vector<long long> v;
    expect('[');
    ws();
    if (s_[i_] == ']') {
      ++i_;
      return v;
    }
    while (true) {
      ws();
      std::size_t used = 0;
      v.push_back(std::stoll(s_.substr(i_, 24), &used));
      i_ += used;
      if (!more(']')) break;
    }
    return v;
  }
  void skip_value() {
    ws();
    if (s_[i_] == '"') {
      string();
    } else {
      int depth = 0;
      do {
        if (s_[i_] == '[' || s_[i_] == '{') ++depth;
        if (s_[i_] == ']' || s_[i_] == '}') --depth;
        ++i_;
      } while (depth > 0);
    }
  }
  std::string string() {
    expect('"');
    std::string out;
    while (s_.at(i_) != '"') {
      if (s_[i_] == '\\') ++i_;
      out += s_[i_++];
    }
    ++i_;
    return out;
  }
  // After a member: true on ',' (another follows), false on the closing bracket.
  bool more(char close) {
    ws();
    const char c = s_.at(i_++);
    if (c == ',') return true;
    EXPECT_EQ(c, close);
    return false;
  }
  void expect(char c) {
    ws();
    ASSERT_EQ(s_.at(i_), c) << "at " << i_;
    ++i_;
  }
  void ws() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  std::string s_;
  std::size_t i_ = 0;
};

uint32_t fnv1a(const std::vector<long long>& values) {
  uint32_t h = 0x811C9DC5u;
  for (long long v : values) {
    const uint32_t w = static_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) {
      h ^= (w >> (8 * k)) & 0xFFu;
      h *= 0x01000193u;
    }
  }
  return h;
}

std::map<std::string, JsonTable> load() {
  const std::string path = tovrek::testing::data_dir() + "/g729-tables.json";
  std::ifstream in(path);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return Reader(ss.str()).tables();
}

}  // namespace

TEST(G729Tables, EveryTableMatchesTheDataFile) {
  const auto json = load();
  ASSERT_EQ(json.count("lspcb1"), 1u);
  EXPECT_EQ(json.size(), static_cast<std::size_t>(g729::table_count));
  for (const auto& entry : g729::all_tables) {
    SCOPED_TRACE(entry.name);
    const auto it = json.find(entry.name);
    ASSERT_NE(it, json.end());
    const JsonTable& t = it->second;
    EXPECT_EQ(entry.wide, t.type == "Word32");
    long long count = 1;
    for (long long d : t.dims) count *= d;
    ASSERT_EQ(count, entry.count);
    ASSERT_EQ(t.values.size(), static_cast<std::size_t>(entry.count));
    std::vector<long long> compiled(static_cast<std::size_t>(entry.count));
    for (int i = 0; i < entry.count; ++i) {
      compiled[static_cast<std::size_t>(i)] = entry.wide ? static_cast<const int32_t*>(entry.data)[i]
                                                         : static_cast<const int16_t*>(entry.data)[i];
    }
    EXPECT_EQ(fnv1a(compiled), fnv1a(t.values));
  }
}

TEST(G729Tables, NoisePredictorIsDerivedFromTheSpeechPredictor) {
  const auto& n = g729::noise_fg();
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 10; ++j) EXPECT_EQ(n[0][k][j], g729::fg[0][k][j]);
  const int16_t begins[5] = {8145, 8617, 8779, 8648, 8718};
  for (int j = 0; j < 5; ++j) EXPECT_EQ(n[1][0][j], begins[j]);
  // The noise sums of the data file are the sums of the derived predictor's
  // complement: mode 0 equals the speech predictor's.
  for (int j = 0; j < 10; ++j) EXPECT_EQ(g729::noise_fg_sum[0][j], g729::fg_sum[0][j]);
  const int16_t sum1[10] = {10514, 12402, 12833, 11914, 11447, 11670, 11132, 11311, 11844, 11447};
  const int16_t inv1[10] = {12764, 10821, 10458, 11264, 11724, 11500, 12056, 11865, 11331, 11724};
  for (int j = 0; j < 10; ++j) {
    EXPECT_EQ(g729::noise_fg_sum[1][j], sum1[j]);
    EXPECT_EQ(g729::noise_fg_sum_inv[1][j], inv1[j]);
  }
}
