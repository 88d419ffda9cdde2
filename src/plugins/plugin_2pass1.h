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

// Parses one line (without its line feed). False for comment, empty and blank lines, lines of
// another letter and lines with fewer than six numbers after the letter.
bool parse_stat_line(std::string_view line, StatEntry* e);

// Every frame line of the file, in file order. 0; -1 when it cannot be opened or read.
int read_stat_file(const char* path, std::vector<StatEntry>* entries);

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
