// Models and matrices for the quantised-product tests and benchmarks: an EngineModel
// whose code tables are filled as binding fills them, group-quantised tensors with
// deterministic random codes and scales, and a scalar reference of the whole
// quantise-and-multiply chain written straight from the code and layout rules.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/compute/cpu_features.h"
#include "engine/format/checkpoint.h"
#include "engine/model/engine_model.h"

namespace velmor::testing {

// A model with a running pool of `threads` and code tables built from 28 levels (the
// checkpoint's extra words), group size B.
std::unique_ptr<EngineModel> make_quant_model(int32_t threads, uint32_t B = 128,
                                              const std::array<float, 28> *levels = nullptr);
// The level words binding reads: 2-, 3- and 4-bit codebooks, deterministic.
std::array<float, 28> default_levels();
// Fills codebook tables from the levels exactly as binding does.
void fill_code_tables(EngineModel &model, const std::array<float, 28> &levels, uint32_t B);

// A kind-3 matrix owning its bytes.
struct QuantTensor {
  std::vector<uint8_t> bytes;
  TensorView view;
};
// rows x cols of width bits (0..5) with random codes and fp16 scales in [0.25, 2).
// Ternary fields are drawn from {0, 1, 3}.
std::unique_ptr<QuantTensor> make_quant_tensor(uint32_t rows, uint32_t cols, int32_t bits,
                                               uint32_t seed, uint32_t B = 128);

// Floats uniform in [-scale, scale).
std::vector<float> random_floats(size_t n, uint32_t seed, float scale = 1.0f);

// ---- Kernel paths ----

// One way of running the products: the portable kernels, or the fast path capped at
// one instruction set.
struct KernelPath {
  const char *name;
  bool fast;
  CpuIsa isa;
};
// The portable path and every fast set this processor runs.
std::vector<KernelPath> available_kernel_paths();
// True when this processor executes the set's instructions.
bool isa_supported(CpuIsa isa);

// Switches the products to a path for one scope and restores the previous one.
class ScopedKernelPath {
 public:
  explicit ScopedKernelPath(const KernelPath &path);
  ~ScopedKernelPath();
  ScopedKernelPath(const ScopedKernelPath &) = delete;
  ScopedKernelPath &operator=(const ScopedKernelPath &) = delete;

 private:
  bool saved_flag_;
  CpuIsa saved_isa_;
};

// ---- Scalar reference ----

// Unnormalised Walsh-Hadamard transform in natural order.
void reference_fwht(std::span<float> v);
// Natural-order int8 codes and per-group scales of one row of n floats.
struct ReferenceRow {
  std::vector<int8_t> codes;  // G x B
  std::vector<float> scales;  // G
};
ReferenceRow reference_quantize(const float *x, int32_t n, int32_t B);
// Code of element j of a group, read by the packing rules of each width.
uint32_t reference_code(const uint8_t *group, int32_t j, int32_t width);
// The int8 level of a code (ternary fields 0, 1, 3 map to 0, +, -).
int8_t reference_level(const EngineModel &model, int32_t width, uint32_t code);
// Exact group sum of weight row r, group g, with natural-order activation codes.
int32_t reference_group_sum(const EngineModel &model, const TensorView &w, uint32_t r, int32_t g,
                            const int8_t *act_group);
// y[r] in double from the exact group sums; bound[r] is the sum of the magnitudes of
// the group terms (the scale of f32 rounding in the product).
void reference_product(const EngineModel &model, const TensorView &w, const ReferenceRow &act,
                       std::vector<double> &y, std::vector<double> &bound);

}  // namespace velmor::testing
