#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "operators/operator_builder.h"

namespace face_detector {

// The XNNPACK operators the units use, each created, sized and set up for
// fixed buffers: the one place that knows the two operator APIs a build may
// use (2024's create / reshape / setup, XNN_DEPRECATED defined; 2022's create
// / setup). Both run the same microkernels on the same values.

struct ConvolutionParams {
  uint32_t kernel_h, kernel_w, stride_h, stride_w, dilation_h, dilation_w;
  uint32_t groups;
  size_t group_inputs, group_outputs;
  const float* filter;
  const float* bias;
  float low, high;
  uint32_t flags;
};

// An NHWC convolution of `input_shape`; its pixels `in.pixel_stride` and
// `out.pixel_stride` floats apart.
void add_convolution(OperatorBuilder& b, const Operation& op, const ConvolutionParams& p,
                     const std::vector<size_t>& input_shape, Storage in, Storage out);

void add_max_pooling(OperatorBuilder& b, const Operation& op, const std::vector<size_t>& input_shape, Storage in,
                     Storage out, float low, float high);

// `pixels` rows of `channels` values, clamped to [low, high].
void add_clamp(OperatorBuilder& b, const Operation& op, size_t pixels, size_t channels, Storage in, Storage out,
               float low, float high);

// Two contiguous tensors of `shape`, added and clamped to [low, high].
void add_addition(OperatorBuilder& b, const Operation& op, const std::vector<size_t>& shape, const float* x,
                  const float* y, float* out, float low, float high);

// A contiguous tensor of `shape` padded with zeros into a contiguous one.
void add_constant_pad(OperatorBuilder& b, const Operation& op, const std::vector<size_t>& shape,
                      const std::vector<size_t>& before, const std::vector<size_t>& after, const float* in, float* out);

}  // namespace face_detector
