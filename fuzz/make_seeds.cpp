// Writes the fuzzer's made seeds into a directory: small models of the
// shapes that once cost far more than their size (one long name shared by
// every tensor, many tiny tensors, a custom operator's long name, padded
// packing) or computed what no JSON number can hold (non-finite constants,
// weights that overflow). The fuzzer mutates from these as from the real model.
//   make_seeds DIR

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model_maker.h"

using namespace test_models;

namespace {

struct Seed {
  const char* name;
  std::function<void(ModelMaker&)> add;
};

const Seed kSeeds[] = {
    {"shared-long-name",
     [](ModelMaker& m) {
       const auto name = m.name(std::string(16 << 10, 'n'));
       for (int i = 0; i < 2000; ++i) m.tensor({1}, 0, kFloat32, name);
     }},
    {"many-tiny-tensors",
     [](ModelMaker& m) {
       for (int i = 0; i < 2000; ++i) m.constant({1});
     }},
    {"custom-operator-long-name",
     [](ModelMaker& m) {
       m.custom(std::string(8 << 10, '\x1b'), m.input(), {1, 128, 128, 3});
     }},
    {"infinite-constant", [](ModelMaker& m) { m.constant({16}, std::numeric_limits<float>::infinity()); }},
    {"nan-half-constant",
     [](ModelMaker& m) {
       const std::vector<uint16_t> nans(16, 0x7E00);
       m.dequantize(m.tensor({16}, m.buffer(nans.data(), nans.size() * sizeof(uint16_t)), kFloat16), {16});
     }},
    {"overflowing-weights", [](ModelMaker& m) { m.set_head_weight(3e38f); }},
    {"one-channel-convolutions",
     [](ModelMaker& m) {
       const int flat = m.reshape(m.input(), {1, 1, 1, 128 * 128 * 3});
       const int filter = m.constant({1, 1, 1, 128 * 128 * 3});
       for (int i = 0; i < 4; ++i) m.conv(flat, {1, 1, 1, 128 * 128 * 3}, {1, 1, 1, 1}, 1, filter);
     }},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  for (const Seed& seed : kSeeds) {
    ModelMaker maker;
    seed.add(maker);
    const std::vector<uint8_t> bytes = maker.finish();
    const std::string path = std::string(argv[1]) + "/" + seed.name + ".tflite";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
