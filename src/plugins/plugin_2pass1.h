// The statistics file of two-pass encoding: what the first pass writes, how every reader reads it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quor::plugins {

// One frame line.
struct StatEntry {
  int32_t type;  // 1 intra, 2 predicted (P or S), 3 bidirectional
  int32_t quant, intra_mbs, inter_mbs, skipped_mbs, length, header_length;
  int32_t extra;  // the optional eighth number, 0 when absent
  bool has_extra;
};

enum class StatLine { kIgnored, kFrame, kMalformed };

// Parses one line (without its line feed). kIgnored for comment, empty and blank lines and lines
// of another letter; kMalformed for a frame letter not followed by six or seven integers (and
// nothing else but blanks).
StatLine parse_stat_line(std::string_view line, StatEntry* e);

// What a frame line may hold for a picture of mb_count macroblocks whose frames take at most
// max_length bytes.
struct StatLimits {
  int32_t mb_count;
  int32_t max_length;
};
StatLimits stat_limits(int32_t width, int32_t height);
// Null when the entry describes a frame of such a picture, otherwise why not.
const char* stat_entry_fault(const StatEntry& e, const StatLimits& limits);

// Why a file was refused: line (counted from 1; 0 for the file as a whole) and reason.
struct StatFault {
  int64_t line;
  const char* reason;
};

// Every frame line of the file, in file order. 0; -1 with *fault when it cannot be opened or read,
// holds a malformed frame line or one outside the limits, or holds no frame line.
int read_stat_file(const char* path, const StatLimits& limits, std::vector<StatEntry>* entries, StatFault* fault);
// The same from an open file, read to its end.
int read_stat_stream(std::FILE* f, const StatLimits& limits, std::vector<StatEntry>* entries, StatFault* fault);

// Reads lines of any length; a CR before the LF is dropped.
class StatLineReader {
 public:
  explicit StatLineReader(std::FILE* f) : f_(f) {}
  // False at the end of the file.
  bool next(std::string_view* line);

 private:
  std::FILE* f_;
  std::string buf_;
};

}  // namespace quor::plugins
