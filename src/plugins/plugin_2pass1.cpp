// First pass of two-pass encoding: fixed cheap configuration, one statistics line per frame.
#include "plugins/plugin_2pass1.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "plugins/plugin_common.h"
#include "api/dispatch.h"

namespace quor::plugins {
namespace {

// Tools the first pass switches off so that it is fast and its sizes compare across frames.
constexpr int32_t kVopToolsOff = 0x318c;   // four vectors, trellis, AC bits, RD modes
constexpr int32_t kVolToolsOff = QUOR_VOL_QUARTER_SAMPLE | QUOR_VOL_GMC;
constexpr int32_t kMotionOff = 0x3405;     // advanced diamond, square, extra starts, chroma
constexpr int32_t kMotionOn = 0x1e000000;  // fast refinement and the cheap B-frame searches
constexpr int32_t kFirstPassQuant = 2;

// State behind one plugin handle: create allocates it and opens the file, destroy closes and frees
// both.
struct Pass1 {
  std::FILE* file;
  double fraction;  // carried part of zone quantizers
  // Once set it stays set; the failure is reported by destroy, not by the call in which the write
  // failed.
  bool write_failed;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// One integer field (an optional sign and digits) after optional blanks and CRs; false when there
// is none or it does not fit.
bool next_number(std::string_view* rest, int32_t* out) {
  // Only the local index moves until the number is accepted, so a failed call leaves both rest and
  // out unchanged.
  size_t i = 0;
  while (i < rest->size() && (blank((*rest)[i]) || (*rest)[i] == '\r')) ++i;
  bool negative = false;
  if (i < rest->size() && ((*rest)[i] == '+' || (*rest)[i] == '-')) negative = (*rest)[i++] == '-';
  if (i == rest->size() || (*rest)[i] < '0' || (*rest)[i] > '9') return false;
  int64_t v = 0;
  while (i < rest->size() && (*rest)[i] >= '0' && (*rest)[i] <= '9') {
    // Growth stops once v passes 2^31, so long digit strings cannot overflow 64 bits, yet their
    // digits are still consumed. 2^31 itself is let through so that -2147483648 can be read.
    if (v <= int64_t(INT32_MAX) + 1) v = v * 10 + ((*rest)[i] - '0');
    ++i;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = int32_t(v);
  rest->remove_prefix(i);
  return true;
}

int32_t type_of_letter(char c) {
  switch (c) {
    // S shares type 2 with P, so the 's' lines written by after are read back as type 2.
    case 'I': case 'i': return 1;
    case 'P': case 'p': case 'S': case 's': return 2;
    case 'B': case 'b': return 3;
    default: return 0;
  }
}

int create(plugin_create_params* pc, void** handle) {
  if (!pc || !handle || !version_ok(pc->version) || !pc->param) return QUOR_E_FAILED;
  const auto* p = static_cast<const twopass1_params*>(pc->param);
  if (!p->filename || !p->filename[0]) return QUOR_E_FAILED;
  auto* s = new (std::nothrow) Pass1{};
  if (!s) return QUOR_E_NO_MEMORY;
  // An existing file is truncated. Binary mode keeps line ends as written.
  s->file = std::fopen(p->filename, "w+b");
  if (!s->file) {
    delete s;
    return QUOR_E_FAILED;
  }
  // Unbuffered, so lines are passed on as they are written instead of waiting for the close.
  std::setvbuf(s->file, nullptr, _IONBF, 0);
  // Both header lines start with '#' and a blank line follows, all of which parse_stat_line
  // ignores. A failed write does not fail create; it is remembered for destroy.
  if (std::fprintf(s->file, "# QuoR 2pass stat file (core version %d.%d.%d)\n", 1, 3, 2) < 0 ||
      std::fprintf(s->file, "# Please do not modify this file\n\n") < 0)
    s->write_failed = true;
  *handle = s;
  return 0;
}

int destroy(Pass1* s) {
  if (!s) return 0;
  bool ok = !s->write_failed;
  // The close runs even after a failed write, so the file is released in either case, and its own
  // failure counts as well.
  if (std::fclose(s->file) != 0) ok = false;
  delete s;
  return ok ? 0 : QUOR_E_FAILED;
}

int before(Pass1* s, PluginData* d) {
  // A quantizer that is already set wins over zones and the fixed value, and the tool flags are
  // then left alone.
  if (d->quant > 0) return 0;
  if (d->zone && d->zone->mode == 1) {
    // The fraction lives in the state, so what is carried passes from one such frame to the next.
    // This branch also keeps the tool flags.
    d->quant = carry_quant(zone_value(*d->zone), &s->fraction);
    return 0;
  }
  d->quant = kFirstPassQuant;
  d->vop_flags &= ~kVopToolsOff;
  d->vol_flags &= ~kVolToolsOff;
  // Bits outside the two masks pass through unchanged.
  d->motion_flags = (d->motion_flags & ~kMotionOff) | kMotionOn;
  return 0;
}

int after(Pass1* s, const PluginData* d) {
  const encoder_frame_stats& st = d->stats;
  // Guards the index into "?ipbs" below: types 1 to 4 select a letter, and the '?' at index 0 is
  // not reached.
  if (st.type < 1 || st.type > 4) return QUOR_E_FAILED;
  if (std::fprintf(s->file, "%c %d %d %d %d %d %d\n", "?ipbs"[st.type], st.quant, st.intra_mbs, st.inter_mbs,
                   st.skipped_mbs, st.length, st.header_length) < 0)
    s->write_failed = true;
  return 0;
}

}  // namespace

// The returned view points into buf_ and is valid only until the next call, which clears it.
bool StatLineReader::next(std::string_view* line) {
  buf_.clear();
  int c;
  while ((c = std::getc(f_)) != EOF && c != '\n') buf_.push_back(char(c));
  // A last line without a newline is still delivered; the end is reported once nothing was read.
  // Read errors also end here, hence the ferror test in read_stat_stream.
  if (c == EOF && buf_.empty()) return false;
  if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
  *line = buf_;
  return true;
}

StatLine parse_stat_line(std::string_view line, StatEntry* e) {
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size()) return StatLine::kIgnored;
  const int32_t type = type_of_letter(line[i]);
  // Lines with any other first character are skipped, not rejected.
  if (type == 0) return StatLine::kIgnored;  // comments ('#', ';', '%') included
  std::string_view rest = line.substr(i + 1);
  // The letter and six numbers, and an optional seventh number; nothing else but blanks.
  int32_t f[7];
  // Counts the numbers actually read; entries of f from n on stay unset and are not used.
  int n = 0;
  while (n < 7 && next_number(&rest, &f[n])) ++n;
  if (n < 6) return StatLine::kMalformed;
  // An eighth number or stray text makes the line malformed, and e is then left untouched.
  for (char c : rest)
    if (!blank(c) && c != '\r') return StatLine::kMalformed;
  *e = StatEntry{type, f[0], f[1], f[2], f[3], f[4], f[5], n == 7 ? f[6] : 0, n == 7};
  return StatLine::kFrame;
}

StatLimits stat_limits(int32_t width, int32_t height) {
  const int64_t w = std::max(width, 0), h = std::max(height, 0);
  // Rounded up to whole macroblocks: 720x576 gives 45 * 36 = 1620. The 64-bit product is clamped
  // before it is narrowed.
  const int64_t mbw = (w + 15) / 16, mbh = (h + 15) / 16;
  const int64_t max = QUOR_ENC_MAX_FRAME_BYTES(w, h);
  return {int32_t(std::min<int64_t>(mbw * mbh, INT32_MAX)), int32_t(std::min<int64_t>(max, INT32_MAX))};
}

const char* stat_entry_fault(const StatEntry& e, const StatLimits& l) {
  if (e.quant < 1 || e.quant > 31) return "quantizer outside 1...31";
  // Negative counts are refused first, so they cannot offset large ones; the sum is formed in 64
  // bits. A sum below mb_count is accepted.
  if (e.intra_mbs < 0 || e.inter_mbs < 0 || e.skipped_mbs < 0 ||
      int64_t(e.intra_mbs) + e.inter_mbs + e.skipped_mbs > l.mb_count)
    return "macroblock counts do not fit the picture";
  if (e.length < 0 || e.length > l.max_length) return "frame length outside 0...the largest frame of the picture";
  if (e.header_length < 0 || e.header_length > e.length) return "header length outside 0...the frame length";
  if (e.has_extra && (e.extra < 0 || e.extra > l.max_length))
    return "eighth value outside 0...the largest frame of the picture";
  return nullptr;
}

int read_stat_stream(std::FILE* f, const StatLimits& limits, std::vector<StatEntry>* entries, StatFault* fault) {
  *fault = StatFault{0, nullptr};
  StatLineReader reader(f);
  std::string_view line;
  StatEntry e;
  int64_t number = 0;
  while (reader.next(&line)) {
    ++number;
    const StatLine kind = parse_stat_line(line, &e);
    if (kind == StatLine::kIgnored) continue;
    const char* why = kind == StatLine::kMalformed ? "not a frame line (a letter and six or seven integers)"
                                                   : stat_entry_fault(e, limits);
    if (why) {
      *fault = StatFault{number, why};
      // Entries read before the faulty line remain in the vector.
      return QUOR_E_FAILED;
    }
    entries->push_back(e);
  }
  // Faults of the stream as a whole keep line number 0.
  if (std::ferror(f)) fault->reason = "cannot be read";
  else if (entries->empty()) fault->reason = "holds no frame lines";
  return fault->reason ? QUOR_E_FAILED : 0;
}

int read_stat_file(const char* path, const StatLimits& limits, std::vector<StatEntry>* entries, StatFault* fault) {
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    *fault = StatFault{0, "cannot be opened"};
    return QUOR_E_FAILED;
  }
  int r;
  // Growing the line buffer or the vector can throw; the file is closed before the exception goes
  // on.
  try {
    r = read_stat_stream(f, limits, entries, fault);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
  return r;
}

}  // namespace quor::plugins

// C linkage gives the entry point an unmangled name. The template argument sets the state type
// that handle stands for in the callbacks.
extern "C" QUOR_API int quor_plugin_2pass1(void* handle, int op, void* param1, void* param2) {
  using namespace quor::plugins;
  return dispatch<Pass1>(handle, op, param1, param2, create, destroy, before, after);
}
