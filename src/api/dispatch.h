// What the entry points dispatch to. Each returns a QUOR_* result and never throws.
#pragma once
#include <cstdint>

#include "quor.h"

namespace quor {

using global_info_t = ::global_info;

// Accepts a record whose major version is 1, whatever its minor and patch numbers.
constexpr bool version_ok(int32_t version) { return QUOR_VERSION_MAJOR(static_cast<uint32_t>(version)) == 1; }

// One-shot conversion of the global service.
int convert_picture(global_convert_params& p);

// The profile and level table the encoder chooses from.
void list_levels(global_levels& p);

int enc_create(void* create_record);
int enc_destroy(void* handle);
int enc_encode(void* handle, void* frame_record, void* stats_record);

int decoder_create(void* create_record);
int decoder_destroy(void* handle);
int decoder_decode(void* handle, void* frame_record, void* stats_record);

}  // namespace quor
