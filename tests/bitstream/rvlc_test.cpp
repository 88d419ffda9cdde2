// The reversible texture codes: every code of the table, read forward and backward.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bitstream/bitstream.h"
#include "bitstream/rvlc.h"

namespace quor {
namespace {

struct Ev {
  int last, run, level;
  bool operator==(const Ev&) const = default;
};

std::string bits_of(uint32_t code, int len) {
  std::string s;
  for (int i = len - 1; i >= 0; --i) s += char('0' + ((code >> i) & 1));
  return s;
}

// Writes the events, then reads them forward and backward.
void round_trip(bool intra, const std::vector<Ev>& events, std::vector<Ev>* forward, std::vector<Ev>* backward,
                uint64_t* bits) {
  std::vector<uint8_t> buf(events.size() * 4 + 16);
  Bitstream w;
  BitstreamInitWriter(&w, buf.data(), buf.size());
  for (const Ev& e : events) CodeEventReversible(&w, intra, e.last, e.run, e.level);
  *bits = BitstreamWritePos(&w);
  BitstreamPadAlways(&w);
  const size_t n = BitstreamLength(&w);
  Bitstream r;
  BitstreamInit(&r, buf.data(), n);
  for (size_t i = 0; i < events.size(); ++i) {
    int run = -1, last = -1;
    const int level = get_coeff_reversible(&r, &run, &last, intra);
    forward->push_back({last, run, level});
  }
  EXPECT_EQ(BitstreamPos(&r), *bits);
  ReverseBits rb{buf.data(), 0, *bits};
  for (size_t i = 0; i < events.size(); ++i) {
    int run = -1, last = -1;
    const int level = get_coeff_reversible_backward(&rb, &run, &last, intra);
    backward->insert(backward->begin(), Ev{last, run, level});
  }
  EXPECT_EQ(rb.pos, 0u);
}

TEST(Rvlc, TableCodesAreDistinctAndOfTheReversibleForm) {
  std::set<std::string> codes;
  std::set<std::tuple<int, int, int>> intra, inter;
  for (const RvlcEntry& e : rvlc_table) {
    const std::string s = bits_of(e.code, e.len);
    EXPECT_TRUE(codes.insert(s).second) << s;
    // Without its final bit a code starting with 0 holds three zeros, one starting with 1 two
    // ones, the last being its final bit: the same form read from either end.
    const std::string core = s.substr(0, s.size() - 1);
    const char b = core[0];
    EXPECT_EQ(core.back(), b) << s;
    EXPECT_EQ(std::count(core.begin(), core.end(), b), b == '0' ? 3 : 2) << s;
    EXPECT_TRUE(intra.insert({e.intra_last, e.intra_run, e.intra_level}).second) << s;
    EXPECT_TRUE(inter.insert({e.inter_last, e.inter_run, e.inter_level}).second) << s;
  }
  EXPECT_EQ(codes.count("0000"), 0u);  // the escape
  // Codes 0..15 bits long and of that form, but for 12 of 15 bits and the escape, are all used.
  EXPECT_EQ(codes.size(), 169u);
}

TEST(Rvlc, KnownCodes) {
  struct Known {
    const char* code;
    bool intra;
    Ev event;
  };
  for (const Known& k : {Known{"110", false, {0, 0, 1}}, Known{"110", true, {0, 0, 1}}, Known{"111", true, {0, 0, 2}},
                         Known{"111", false, {0, 1, 1}}, Known{"0001", false, {0, 0, 2}},
                         Known{"1011", true, {1, 0, 1}}, Known{"1011", false, {1, 0, 1}},
                         Known{"00100", false, {0, 0, 3}}}) {
    bool found = false;
    for (const RvlcEntry& e : rvlc_table) {
      if (bits_of(e.code, e.len) != k.code) continue;
      found = true;
      const Ev got = k.intra ? Ev{e.intra_last, e.intra_run, e.intra_level}
                             : Ev{e.inter_last, e.inter_run, e.inter_level};
      EXPECT_EQ(got, k.event) << k.code;
    }
    EXPECT_TRUE(found) << k.code;
  }
}

TEST(Rvlc, EveryCodeBothWaysAndTheEscape) {
  for (bool intra : {false, true}) {
    std::vector<Ev> events;
    uint64_t want_bits = 0;
    for (const RvlcEntry& e : rvlc_table)
      for (int sign : {1, -1}) {
        events.push_back(intra ? Ev{e.intra_last, e.intra_run, sign * e.intra_level}
                               : Ev{e.inter_last, e.inter_run, sign * e.inter_level});
        want_bits += e.len + 1;
      }
    // Events the table has no code for take the 30-bit escape.
    for (const Ev& e : {Ev{0, 0, 40}, Ev{1, 63, -2047}, Ev{0, 50, 1}, Ev{1, 0, 2047}}) {
      EXPECT_EQ(rvlc_event_bits(intra, e.last, e.run, e.level), kRvlcEscapeTotal);
      events.push_back(e);
      want_bits += kRvlcEscapeTotal;
    }
    std::vector<Ev> forward, backward;
    uint64_t bits = 0;
    round_trip(intra, events, &forward, &backward, &bits);
    EXPECT_EQ(bits, want_bits);
    EXPECT_EQ(forward, events) << (intra ? "intra" : "inter");
    EXPECT_EQ(backward, events) << (intra ? "intra" : "inter");
  }
}

TEST(Rvlc, InvalidCodesReadAsNoEvent) {
  // A code of the reversible form that no entry has, and escapes without their markers.
  for (const char* bad : {"0111111101111000", "000010000000100000000001000000", "000000000000100000000001100000"}) {
    std::vector<uint8_t> buf(8);
    Bitstream w;
    BitstreamInitWriter(&w, buf.data(), buf.size());
    for (const char* c = bad; *c; ++c) BitstreamPutBit(&w, *c == '1');
    BitstreamPadAlways(&w);
    Bitstream r;
    BitstreamInit(&r, buf.data(), BitstreamLength(&w));
    int run = 0, last = 0;
    EXPECT_EQ(get_coeff_reversible(&r, &run, &last, false), 0) << bad;
  }
}

}  // namespace
}  // namespace quor
