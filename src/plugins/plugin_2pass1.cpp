// First pass of two-pass encoding: fixed cheap configuration, one statistics line per frame.
#include "plugins/plugin_2pass1.h"

#include <charconv>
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

struct Pass1 {
  std::FILE* file;
  double fraction;  // carried part of zone quantizers
  bool write_failed;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// One integer field after optional blanks; false when there is none or it does not fit.
bool next_number(std::string_view* rest, int32_t* out) {
  size_t i = 0;
  while (i < rest->size() && (blank((*rest)[i]) || (*rest)[i] == '\r')) ++i;
  if (i < rest->size() && (*rest)[i] == '+') ++i;
  const char* begin = rest->data() + i;
  const char* end = rest->data() + rest->size();
  const auto r = std::from_chars(begin, end, *out);
  if (r.ec != std::errc()) return false;
  rest->remove_prefix(size_t(r.ptr - rest->data()));
  return true;
}

int32_t type_of_letter(char c) {
  switch (c) {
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
  s->file = std::fopen(p->filename, "w+b");
  if (!s->file) {
    delete s;
    return QUOR_E_FAILED;
  }
  std::setvbuf(s->file, nullptr, _IONBF, 0);
  if (std::fprintf(s->file, "# QuoR 2pass stat file (core version %d.%d.%d)\n", 1, 3, 2) < 0 ||
      std::fprintf(s->file, "# Please do not modify this file\n\n") < 0)
    s->write_failed = true;
  *handle = s;
  return 0;
}

int destroy(Pass1* s) {
  if (!s) return 0;
  bool ok = !s->write_failed;
  if (std::fclose(s->file) != 0) ok = false;
  delete s;
  return ok ? 0 : QUOR_E_FAILED;
}

int before(Pass1* s, PluginData* d) {
  if (d->quant > 0) return 0;
  if (d->zone && d->zone->mode == 1) {
    d->quant = carry_quant(zone_value(*d->zone), &s->fraction);
    return 0;
  }
  d->quant = kFirstPassQuant;
  d->vop_flags &= ~kVopToolsOff;
  d->vol_flags &= ~kVolToolsOff;
  d->motion_flags = (d->motion_flags & ~kMotionOff) | kMotionOn;
  return 0;
}

int after(Pass1* s, const PluginData* d) {
  const encoder_frame_stats& st = d->stats;
  if (st.type < 1 || st.type > 4) return QUOR_E_FAILED;
  if (std::fprintf(s->file, "%c %d %d %d %d %d %d\n", "?ipbs"[st.type], st.quant, st.intra_mbs, st.inter_mbs,
                   st.skipped_mbs, st.length, st.header_length) < 0)
    s->write_failed = true;
  return 0;
}

}  // namespace

bool StatLineReader::next(std::string_view* line) {
  buf_.clear();
  int c;
  while ((c = std::getc(f_)) != EOF && c != '\n') buf_.push_back(char(c));
  if (c == EOF && buf_.empty()) return false;
  if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
  *line = buf_;
  return true;
}

bool parse_stat_line(std::string_view line, StatEntry* e) {
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size()) return false;
  const int32_t type = type_of_letter(line[i]);
  if (type == 0) return false;  // comments ('#', ';', '%') included
  std::string_view rest = line.substr(i + 1);
  // The letter and six numbers, and an optional seventh number.
  int32_t f[7];
  int n = 0;
  while (n < 7 && next_number(&rest, &f[n])) ++n;
  if (n < 6) return false;
  *e = StatEntry{type, f[0], f[1], f[2], f[3], f[4], f[5], n == 7 ? f[6] : 0, n == 7};
  return true;
}

int read_stat_file(const char* path, std::vector<StatEntry>* entries) {
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return QUOR_E_FAILED;
  StatLineReader reader(f);
  std::string_view line;
  StatEntry e;
  bool failed = false;
  try {
    while (reader.next(&line))
      if (parse_stat_line(line, &e)) entries->push_back(e);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  if (std::ferror(f)) failed = true;
  std::fclose(f);
  return failed ? QUOR_E_FAILED : 0;
}

}  // namespace quor::plugins

extern "C" QUOR_API int quor_plugin_2pass1(void* handle, int op, void* param1, void* param2) {
  using namespace quor::plugins;
  return dispatch<Pass1>(handle, op, param1, param2, create, destroy, before, after);
}
