/*
 * Builds the XNNPACK operators for convolution, max pooling, clamp, addition and constant padding,
 * and hands them to the OperatorBuilder. The same five functions exist twice, and XNN_DEPRECATED
 * selects the set that matches the library's API. Each creates an operator, passes its status and
 * handle to b.add, and then has b.check examine the sizing and binding calls. The newer
 * convolution is the exception: its binding waits in a callback, since it needs a workspace whose
 * size only the reshape tells. Convolution padding is computed here for both sets, whereas pooling
 * leaves it to the library's flags.
 */
#include "operators/xnnpack_calls.h"

namespace face_detector {
namespace {

// TensorFlow's SAME padding, worked out here rather than left to XNNPACK's flag: at both
// pinned commits its convolution reckons (out - 1) × stride + window − in unsigned, which
// wraps where a stride reaches past its window (a 3 × 1 window at stride 32, say) and pads
// by billions, giving zeros. TensorFlow pads nothing there; split as XNNPACK splits it.
struct Padding2D {
  uint32_t top = 0, right = 0, bottom = 0, left = 0;
};

// The zeros needed along one axis so that the output has ceil(in / stride) positions. For in =
// 128, window 5, stride 2, dilation 1: out is 64, the windows reach 63 * 2 + 4 + 1 = 131 pixels,
// so the total is 3. `in` must be at least 1, or out - 1 wraps.
uint32_t same_padding_total(size_t in, uint32_t window, uint32_t stride, uint32_t dilation) {
  const uint64_t out = (in + stride - 1) / stride;
  const uint64_t reach = (out - 1) * stride + static_cast<uint64_t>(window - 1) * dilation + 1;
  // Compared before subtracting, because the operands are unsigned. With in = 64, window 1 and
  // stride 32, the reach is 33, short of the input, and the result is 0.
  return reach > in ? static_cast<uint32_t>(reach - in) : 0;
}

// Expects an NHWC shape, height at index 1 and width at index 2. Without the SAME flag all four
// sides stay 0.
Padding2D convolution_padding(const ConvolutionParams& p, const std::vector<size_t>& input_shape) {
  Padding2D pad;
  if ((p.flags & XNN_FLAG_TENSORFLOW_SAME_PADDING) == 0) return pad;
  const uint32_t h = same_padding_total(input_shape[1], p.kernel_h, p.stride_h, p.dilation_h);
  const uint32_t w = same_padding_total(input_shape[2], p.kernel_w, p.stride_w, p.dilation_w);
  // An odd total puts the extra zero at the bottom and, below, on the right: a total of 3 splits
  // into 1 and 2.
  pad.top = h / 2;
  pad.bottom = h - pad.top;
  pad.left = w / 2;
  pad.right = w - pad.left;
  return pad;
}

// The SAME flag is removed because the padding is already given as explicit amounts; left on, it
// would ask the library to work out its own. The other flags pass through unchanged.
uint32_t convolution_flags(const ConvolutionParams& p) { return p.flags & ~XNN_FLAG_TENSORFLOW_SAME_PADDING; }

}  // namespace

// XNNPACK of 2024 and later marks its older calls deprecated (XNN_DEPRECATED, which the 2022
// headers lack): it sizes an operator (reshape) apart from binding its buffers (setup), and
// has one operator for each family of element-wise operations. The 2022 release sizes and
// binds in its setup call.
#ifdef XNN_DEPRECATED

void add_convolution(OperatorBuilder& b, const Operation& op, const ConvolutionParams& p,
                     const std::vector<size_t>& input_shape, Storage in, Storage out) {
  xnn_operator_t created = nullptr;
  const Padding2D pad = convolution_padding(p, input_shape);
  const xnn_status made = xnn_create_convolution2d_nhwc_f32(
      pad.top, pad.right, pad.bottom, pad.left, p.kernel_h, p.kernel_w, p.stride_h, p.stride_w, p.dilation_h,
      p.dilation_w, p.groups, p.group_inputs, p.group_outputs, in.pixel_stride, out.pixel_stride, p.filter, p.bias,
      p.low, p.high, convolution_flags(p), /*code_cache=*/nullptr, /*weights_cache=*/nullptr, &created);
  // Setup needs the workspace's address, which cannot exist until the reshape below has told its
  // size, so it is kept as a callback. The lambda copies `in` and `out`, since these parameters
  // are gone once this function returns.
  b.add(made, created, op, [in, out](xnn_operator_t convolution, void* workspace) {
    return xnn_setup_convolution2d_nhwc_f32(convolution, workspace, in.data, out.data);
  });
  size_t workspace_size = 0, workspace_alignment = 1, out_h = 0, out_w = 0;
  // Reshape fixes the input size and reports the scratch memory that the convolution needs. The
  // output height and width are required arguments, but their values are not used here.
  b.check(xnn_reshape_convolution2d_nhwc_f32(created, input_shape[0], input_shape[1], input_shape[2], &workspace_size,
                                             &workspace_alignment, &out_h, &out_w, /*threadpool=*/nullptr),
          op);
  // Passes this convolution's scratch size and alignment to the builder, which supplies the
  // `workspace` pointer that the callback above receives.
  b.need_workspace(workspace_size, workspace_alignment);
}

// The explicit padding is four zeros, so any padding comes from the flags made from op.padding;
// the two ones after the strides are the dilation. In this API the channel count and pixel strides
// are given at reshape, not at creation.
void add_max_pooling(OperatorBuilder& b, const Operation& op, const std::vector<size_t>& input_shape, Storage in,
                     Storage out, float low, float high) {
  xnn_operator_t created = nullptr;
  const xnn_status made =
      xnn_create_max_pooling2d_nhwc_f32(0, 0, 0, 0, op.filter_h, op.filter_w, op.stride_h, op.stride_w, 1, 1, low, high,
                                        padding_flags(op.padding), &created);
  b.add(made, created, op);
  size_t out_h = 0, out_w = 0;
  b.check(xnn_reshape_max_pooling2d_nhwc_f32(created, input_shape[0], input_shape[1], input_shape[2], input_shape[3],
                                             in.pixel_stride, out.pixel_stride, &out_h, &out_w, nullptr),
          op);
  b.check(xnn_setup_max_pooling2d_nhwc_f32(created, in.data, out.data), op);
}

void add_clamp(OperatorBuilder& b, const Operation& op, size_t pixels, size_t channels, Storage in, Storage out,
               float low, float high) {
  // The parameters are a union, and `clamp` is the member that xnn_unary_clamp reads. Both data
  // types are fp32, so the two quantization arguments can be null.
  xnn_unary_params params;
  params.clamp.min = low;
  params.clamp.max = high;
  xnn_operator_t created = nullptr;
  const xnn_status made = xnn_create_unary_elementwise_nc(xnn_unary_clamp, xnn_datatype_fp32, xnn_datatype_fp32,
                                                          &params, nullptr, nullptr, 0, &created);
  b.add(made, created, op);
  // The pixels are the batch and the strides are in floats, so a stride larger than `channels`
  // steps over the values of a wider tensor that lie between the pixels.
  b.check(xnn_reshape_unary_elementwise_nc(created, pixels, channels, in.pixel_stride, out.pixel_stride, nullptr), op);
  b.check(xnn_setup_unary_elementwise_nc(created, in.data, out.data), op);
}

// The 2024 addition clamps nothing: a fused activation is a clamp after it, in place, as
// XNNPACK's own subgraph runs it.
void add_addition(OperatorBuilder& b, const Operation& op, const std::vector<size_t>& shape, const float* x,
                  const float* y, float* out, float low, float high) {
  // The two inputs and the output are floats, so their quantization parameters are left empty.
  const xnn_quantization_params none{};
  xnn_operator_t created = nullptr;
  const xnn_status made =
      xnn_create_binary_elementwise_nd(xnn_binary_add, xnn_datatype_fp32, &none, &none, &none, 0, &created);
  b.add(made, created, op);
  // Both inputs are given the same shape, so no dimension is broadcast.
  b.check(xnn_reshape_binary_elementwise_nd(created, shape.size(), shape.data(), shape.size(), shape.data(), nullptr),
          op);
  b.check(xnn_setup_binary_elementwise_nd(created, x, y, out), op);
  // With both bounds infinite a clamp would change nothing, so no second operator is added.
  if (low == -std::numeric_limits<float>::infinity() && high == std::numeric_limits<float>::infinity()) return;
  size_t count = 1;
  for (size_t d : shape) count *= d;
  // The tensor is contiguous, so it is clamped as one pixel of `count` channels: [1, 8, 8, 96]
  // becomes one row of 6144 values. Input and output are the same buffer, and the clamp must run
  // after the addition because it reads the sums.
  add_clamp(b, op, 1, count, {out, count}, {out, count}, low, high);
}

// `before` and `after` need one entry for each dimension of `shape`, since the library reads as
// many as the rank from both.
void add_constant_pad(OperatorBuilder& b, const Operation& op, const std::vector<size_t>& shape,
                      const std::vector<size_t>& before, const std::vector<size_t>& after, const float* in,
                      float* out) {
  const float zero = 0.0f;
  xnn_operator_t created = nullptr;
  // The x32 operator moves 32-bit words whatever their type, so the padding value is passed by
  // address and its bits are written as they are.
  const xnn_status made = xnn_create_constant_pad_nd_x32(&zero, 0, &created);
  b.add(made, created, op);
  b.check(xnn_reshape_constant_pad_nd_x32(created, shape.size(), shape.data(), before.data(), after.data(), nullptr),
          op);
  b.check(xnn_setup_constant_pad_nd_x32(created, in, out), op);
}

#else

// Takes the same padding and flags as the newer variant, but this setup call has no workspace
// argument. Sizing and binding therefore happen at once, with no callback and no workspace
// request.
void add_convolution(OperatorBuilder& b, const Operation& op, const ConvolutionParams& p,
                     const std::vector<size_t>& input_shape, Storage in, Storage out) {
  xnn_operator_t created = nullptr;
  const Padding2D pad = convolution_padding(p, input_shape);
  const xnn_status made = xnn_create_convolution2d_nhwc_f32(
      pad.top, pad.right, pad.bottom, pad.left, p.kernel_h, p.kernel_w, p.stride_h, p.stride_w, p.dilation_h,
      p.dilation_w, p.groups, p.group_inputs, p.group_outputs, in.pixel_stride, out.pixel_stride, p.filter, p.bias,
      p.low, p.high, convolution_flags(p), &created);
  b.add(made, created, op);
  b.check(xnn_setup_convolution2d_nhwc_f32(created, input_shape[0], input_shape[1], input_shape[2], in.data, out.data,
                                           nullptr),
          op);
}

void add_max_pooling(OperatorBuilder& b, const Operation& op, const std::vector<size_t>& input_shape, Storage in,
                     Storage out, float low, float high) {
  xnn_operator_t created = nullptr;
  // Here the channel count and both pixel strides are fixed at creation, so setup receives just
  // the batch, height and width.
  const xnn_status made = xnn_create_max_pooling2d_nhwc_f32(
      0, 0, 0, 0, op.filter_h, op.filter_w, op.stride_h, op.stride_w, 1, 1, input_shape[3], in.pixel_stride,
      out.pixel_stride, low, high, padding_flags(op.padding), &created);
  b.add(made, created, op);
  b.check(xnn_setup_max_pooling2d_nhwc_f32(created, input_shape[0], input_shape[1], input_shape[2], in.data, out.data,
                                           nullptr),
          op);
}

void add_clamp(OperatorBuilder& b, const Operation& op, size_t pixels, size_t channels, Storage in, Storage out,
               float low, float high) {
  xnn_operator_t created = nullptr;
  // Channels, strides and bounds belong to the operator from creation; the pixel count comes with
  // the buffers at setup.
  const xnn_status made = xnn_create_clamp_nc_f32(channels, in.pixel_stride, out.pixel_stride, low, high, 0, &created);
  b.add(made, created, op);
  b.check(xnn_setup_clamp_nc_f32(created, pixels, in.data, out.data, nullptr), op);
}

void add_addition(OperatorBuilder& b, const Operation& op, const std::vector<size_t>& shape, const float* x,
                  const float* y, float* out, float low, float high) {
  xnn_operator_t created = nullptr;
  // This addition takes the bounds itself, so a fused activation needs no clamp operator after it.
  const xnn_status made = xnn_create_add_nd_f32(low, high, 0, &created);
  b.add(made, created, op);
  b.check(xnn_setup_add_nd_f32(created, shape.size(), shape.data(), shape.size(), shape.data(), x, y, out, nullptr),
          op);
}

void add_constant_pad(OperatorBuilder& b, const Operation& op, const std::vector<size_t>& shape,
                      const std::vector<size_t>& before, const std::vector<size_t>& after, const float* in,
                      float* out) {
  const float zero = 0.0f;
  xnn_operator_t created = nullptr;
  const xnn_status made = xnn_create_constant_pad_nd_x32(&zero, 0, &created);
  b.add(made, created, op);
  b.check(
      xnn_setup_constant_pad_nd_x32(created, shape.size(), shape.data(), before.data(), after.data(), in, out, nullptr),
      op);
}

#endif

}  // namespace face_detector
