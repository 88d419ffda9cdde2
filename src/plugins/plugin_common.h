// Pieces every plug-in shares: the guarded entry point and safe number conversions.
#pragma once
#include <cstdint>
#include <new>

#include "quor.h"

namespace quor::plugins {

// Runs an operation so that nothing is thrown out of the exported entry point.
template <class F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return QUOR_E_NO_MEMORY;
  } catch (...) {
    return QUOR_E_FAILED;
  }
}

// The operations of a plug-in whose info and frame calls do nothing, on its State: create(params,
// handle_out), destroy(state), before(state, record), after(state, record).
template <class State, class Create, class Destroy, class Before, class After>
int dispatch(void* handle, int op, void* param1, void* param2, Create create, Destroy destroy, Before before,
             After after) noexcept {
  return guarded([&]() -> int {
    auto* s = static_cast<State*>(handle);
    auto* d = static_cast<PluginData*>(param1);
    switch (op) {
      case QUOR_PLUGIN_INFO:
      case QUOR_PLUGIN_FRAME: return 0;
      case QUOR_PLUGIN_CREATE: return create(static_cast<plugin_create_params*>(param1), static_cast<void**>(param2));
      case QUOR_PLUGIN_DESTROY: return destroy(s);
      case QUOR_PLUGIN_BEFORE: return s && d ? before(s, d) : QUOR_E_FAILED;
      case QUOR_PLUGIN_AFTER: return s && d ? after(s, d) : QUOR_E_FAILED;
      default: return QUOR_E_FAILED;
    }
  });
}

// The operations of a plug-in that asks for the info flags given and works in its frame and
// after calls: create(params, handle_out), destroy(state), frame(state, record), after(state,
// record). The state may be null (a plug-in without one); the record is never null.
template <class State, class Create, class Destroy, class Frame, class After>
int dispatch_observer(void* handle, int op, void* param1, void* param2, int32_t info_flags, Create create,
                      Destroy destroy, Frame frame, After after) noexcept {
  return guarded([&]() -> int {
    auto* s = static_cast<State*>(handle);
    auto* d = static_cast<PluginData*>(param1);
    switch (op) {
      case QUOR_PLUGIN_INFO:
        if (!param1) return QUOR_E_FAILED;
        static_cast<plugin_info*>(param1)->flags = info_flags;
        return 0;
      case QUOR_PLUGIN_CREATE:
        if (!param1 || !param2) return QUOR_E_FAILED;
        return create(static_cast<const plugin_create_params*>(param1), static_cast<void**>(param2));
      case QUOR_PLUGIN_DESTROY: return destroy(s);
      case QUOR_PLUGIN_BEFORE: return 0;
      case QUOR_PLUGIN_FRAME: return d ? frame(s, d) : 0;
      case QUOR_PLUGIN_AFTER: return d ? after(s, d) : 0;
      default: return QUOR_E_FAILED;
    }
  });
}

// Frame or after calls a plug-in leaves alone.
template <class State>
int ignore_call(State*, PluginData*) {
  return 0;
}

template <class State>
int delete_state(State* s) {
  delete s;
  return 0;
}

// Truncates toward zero into [lo, hi]; NaN gives lo. Avoids the undefined conversion of
// values that do not fit.
inline int64_t clamp_to_int(double v, int64_t lo, int64_t hi) {
  if (!(v > double(lo))) return lo;
  if (!(v < double(hi))) return hi;
  return int64_t(v);
}
inline int32_t to_int32(double v) { return int32_t(clamp_to_int(v, INT32_MIN, INT32_MAX)); }

// A zone's value, increment / base; a base of 0 stands for 1.
inline double zone_value(const zone_entry& z) { return double(z.increment) / double(z.base == 0 ? 1 : z.base); }

// A zone quantizer: the value plus the fraction carried from earlier frames, truncated; the
// fraction left over is carried on.
inline int32_t carry_quant(double value, double* fraction) {
  const double x = value + *fraction;
  const int32_t q = to_int32(x);
  *fraction = x - q;
  return q;
}

inline int32_t clamp_quant(int64_t q, int64_t lo = 1, int64_t hi = 31) {
  return int32_t(q < lo ? lo : (q > hi ? hi : q));
}

}  // namespace quor::plugins
