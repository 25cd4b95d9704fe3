// The quantised products on crafted matrices: shape, width, declared size and code
// bytes come from the input. Every product must give defined output (zeros when the
// matrix does not fit) and never read outside the tensor's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/compute/layer_kernels.h"
#include "engine/compute/matvec.h"
#include "engine/compute/matvec_multi.h"
#include "engine/compute/quantize.h"
#include "engine/model/engine_model.h"
#include "tests/support/quant_fixture.h"

namespace {

struct Setup {
  std::unique_ptr<velmor::EngineModel> model = velmor::testing::make_quant_model(2);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup setup;
  velmor::EngineModel &model = *setup.model;
  if (size < 12) return 0;
  uint16_t rows, cols;
  std::memcpy(&rows, data, 2);
  std::memcpy(&cols, data + 2, 2);
  const int32_t bits = static_cast<int8_t>(data[4]);
  const int32_t K = 1 + data[5] % 20;
  const int32_t shrink = data[6];
  const bool fast = data[7] & 1;
  const int32_t second_bits = data[7] >> 1;
  // Keep the products small enough for a fuzzing pace.
  rows %= 300;
  cols %= 1200;
  std::vector<uint8_t> bytes(data + 12, data + size);
  velmor::TensorView w;
  w.kind = velmor::kTensorQuantized;
  w.rank = 2;
  w.dims[0] = rows;
  w.dims[1] = cols;
  w.group = 128;
  w.bits = bits;
  w.data = bytes.data();
  w.byte_size = bytes.size() > size_t(shrink) ? bytes.size() - shrink : 0;
  velmor::TensorView w2 = w;
  w2.bits = second_bits;

  velmor::set_cpu_feature_flag(fast);
  std::vector<float> x(size_t(K) * (cols + 1));
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(int(data[i % size]) - 128) * 0.37f;
  std::vector<float> y(size_t(K) * rows + 1), y2(size_t(rows) + 1);

  const int32_t width = velmor::weight_width(bits) ? velmor::weight_width(bits) : 4;
  int32_t G = velmor::quantize_activation_row(compute_context(model), x.data(), cols, width);
  velmor::matvec_quantized(compute_context(model), w, y.data(), G, data[8]);
  const velmor::TensorView *views[2] = {&w, &w2};
  float *outs[2] = {y.data(), y2.data()};
  velmor::matvec_quantized_multi(compute_context(model), views, outs, 2, G);
  G = velmor::quantize_activation_rows(compute_context(model), x.data(), cols, K);
  velmor::matmul_quantized_batched(compute_context(model), w, y.data(), K, G);
  velmor::matmul_q4_batched(compute_context(model), w, y.data(), K, G);
  velmor::apply_linear(compute_context(model), x.data(), w, y.data(), K);
  return 0;
}
