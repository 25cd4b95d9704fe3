#include "engine/compute/matvec_multi.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/compute/matvec.h"
#include "engine/compute/quantize.h"
#include "engine/format/speech_model.h"
#include "tests/support/quant_fixture.h"

namespace velmor {
namespace {

using testing::available_kernel_paths;
using testing::KernelPath;
using testing::make_quant_model;
using testing::make_quant_tensor;
using testing::QuantTensor;
using testing::random_floats;
using testing::ScopedKernelPath;

struct Shape {
  uint32_t rows;
  int32_t bits;
};

// Runs the multi product with the record quantised for the first matrix, and each
// matrix alone with a record quantised for its own width; both must give the same bits.
void expect_multi_equals_separate(EngineModel &model, const std::vector<Shape> &shapes,
                                  uint32_t cols, const std::string &what) {
  std::vector<std::unique_ptr<QuantTensor>> tensors;
  std::vector<const TensorView *> views;
  for (size_t k = 0; k < shapes.size(); ++k) {
    tensors.push_back(make_quant_tensor(shapes[k].rows, cols, shapes[k].bits, 500 + 17 * k));
    views.push_back(&tensors.back()->view);
  }
  const std::vector<float> x = random_floats(cols, cols + shapes.size(), 1.5f);
  std::vector<std::vector<float>> separate(shapes.size()), multi(shapes.size());
  for (size_t k = 0; k < shapes.size(); ++k) {
    separate[k].assign(shapes[k].rows, -1.0f);
    multi[k].assign(shapes[k].rows, -2.0f);
    const int32_t G = quantize_activation_row(compute_context(model), x.data(), cols,
                                              weight_width(shapes[k].bits));
    matvec_quantized(compute_context(model), *views[k], separate[k].data(), G, 0);
  }
  std::vector<float *> outputs;
  for (auto &m : multi) outputs.push_back(m.data());
  const int32_t G =
      quantize_activation_row(compute_context(model), x.data(), cols, weight_width(shapes[0].bits));
  matvec_quantized_multi(compute_context(model), views.data(), outputs.data(),
                         static_cast<int32_t>(views.size()), G);
  for (size_t k = 0; k < shapes.size(); ++k)
    EXPECT_EQ(multi[k], separate[k]) << what << " matrix " << k;
}

TEST(ThreadedMatvecMulti, EqualsSeparateProductsOnEveryPath) {
  auto model = make_quant_model(4);
  struct Case {
    const char *what;
    std::vector<Shape> shapes;
  };
  const Case cases[] = {
      {"four 4-bit projections", {{512, 0}, {128, 4}, {128, 4}, {512, 0}}},
      {"tail rows of a 6-row matrix", {{6, 4}, {64, 4}}},
      {"3-bit matrix of 2 rows runs as tail rows", {{64, 4}, {2, 3}, {68, 4}}},
      {"3-bit matrix of 4 rows sends the call row by row", {{64, 4}, {4, 3}, {65, 4}}},
      {"one matrix", {{100, 2}}},
      {"fewer than 4 rows each", {{3, 4}, {1, 1}, {2, 5}}},
  };
  for (const KernelPath &path : available_kernel_paths()) {
    ScopedKernelPath scope(path);
    for (const Case &c : cases)
      for (uint32_t cols : {200u, 512u})
        expect_multi_equals_separate(*model, c.shapes, cols,
                                     std::string(path.name) + ": " + c.what);
  }
}

// Every width at the row and column counts of the single products, next to a 4-bit
// matrix (so both orders of the layout classes and the tail rows of both paths occur).
TEST(ThreadedMatvecMulti, EveryWidthAndShapeEqualsSeparateProducts) {
  auto model = make_quant_model(4);
  for (const KernelPath &path : available_kernel_paths()) {
    ScopedKernelPath scope(path);
    for (int32_t w : {1, 2, 3, 4, 5})
      for (uint32_t rows : {1u, 3u, 4u, 6u, 63u, 64u, 65u, 100u})
        for (uint32_t cols : {32u, 200u, 512u}) {
          const std::string what = std::string(path.name) + " w " + std::to_string(w) + " " +
                                   std::to_string(rows) + "x" + std::to_string(cols);
          expect_multi_equals_separate(*model, {{rows, w}, {8, 4}}, cols, what);
          expect_multi_equals_separate(*model, {{8, 4}, {rows, w}}, cols, what + " second");
        }
  }
}

// A record quantised for the first matrix's layout class must still pair codes and
// activations correctly for matrices of the other class.
TEST(ThreadedMatvecMulti, MixedLayoutClassesPairCodesCorrectly) {
  auto model = make_quant_model(4);
  const std::vector<std::vector<Shape>> mixes = {
      {{64, 4}, {64, 2}, {32, 5}, {16, 1}, {8, 3}},  // record for 4-bit, then 2-bit, ternary
      {{64, 2}, {64, 4}, {32, 1}, {8, 5}, {4, 3}},   // record for 2-bit, then 4-bit, 1-bit
      {{12, 5}, {12, 5}, {12, 0}},
  };
  for (const KernelPath &path : available_kernel_paths()) {
    ScopedKernelPath scope(path);
    for (size_t i = 0; i < mixes.size(); ++i)
      expect_multi_equals_separate(*model, mixes[i], 384,
                                   std::string(path.name) + " mix " + std::to_string(i));
  }
}

TEST(ThreadedMatvecMulti, UnusableMatrixGetsZerosOthersStillComputed) {
  auto model = make_quant_model(4);
  auto good = make_quant_tensor(40, 256, 4, 1);
  auto wide = make_quant_tensor(8, 512, 4, 2);  // another input width
  auto bad = make_quant_tensor(8, 256, 4, 3);
  bad->view.byte_size = 10;
  const std::vector<float> x = random_floats(256, 4);
  std::vector<float> expect(40), a(40), b(8, 5.0f), c(8, 5.0f);
  const int32_t G = quantize_activation_row(compute_context(*model), x.data(), 256, 4);
  matvec_quantized(compute_context(*model), good->view, expect.data(), G, 0);
  const TensorView *views[] = {&good->view, &wide->view, &bad->view};
  float *outs[] = {a.data(), b.data(), c.data()};
  matvec_quantized_multi(compute_context(*model), views, outs, 3, G);
  EXPECT_EQ(a, expect);
  EXPECT_EQ(b, std::vector<float>(8, 0.0f));
  EXPECT_EQ(c, std::vector<float>(8, 0.0f));
}

}  // namespace
}  // namespace velmor
