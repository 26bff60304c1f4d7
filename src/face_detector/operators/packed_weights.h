#pragma once

#include <cstdint>

namespace face_detector {

// The bytes of packed filter and bias that XNNPACK allocates for one
// convolution of `groups` groups of `group_inputs` to `group_outputs`
// channels with `taps` kernel taps (the rule in packed_weights.cpp): a
// convolution is `groups` = 1, a depthwise convolution one group per
// channel. Never below what the library takes, on any processor.
uint64_t packed_convolution_bytes(uint64_t groups, uint64_t group_inputs, uint64_t group_outputs, uint64_t taps,
                                  bool unit_stride);

}  // namespace face_detector
