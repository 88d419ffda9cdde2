// MD5 for tests that compare large outputs by digest: the programs' own digest, in a C++ wrapper.
#pragma once
#include <cstddef>
#include <string>

#include "common/md5.h"

namespace quor_test {

class Md5 {
 public:
  Md5() { md5_init(&state_); }
  void update(const void* data, size_t n) { md5_update(&state_, data, n); }
  std::string hex() {
    char out[33];
    md5_final(&state_, out);
    return out;
  }

 private:
  md5_state state_;
};

inline std::string md5_hex(const void* data, size_t n) {
  Md5 m;
  m.update(data, n);
  return m.hex();
}

}  // namespace quor_test
