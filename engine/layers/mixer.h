// The mixer block: the feed-forward sublayer of both transformer stacks.
//
// One normalised row of d values is scaled and widened to M = a * b values, passed
// through three Kronecker-factored maps (v viewed as an a x b matrix V becomes
// A^T V B), gathered through the model's two shared permutations, gated by an 8-way
// router and a SiLU, and cut back to d values. Every transform element is a chain of
// fused multiply-adds in increasing index order, so the pool-split b = 32 kernel and
// the general kernel give the same bits.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/compute/compute_pool.h"
#include "engine/format/mixer_weights.h"

namespace velmor {

struct DecoderTables;

inline constexpr int32_t kRouterWays = 8;

// The model-wide sizes of every mixer block and its two permutations (M entries each,
// every entry in [0, M)).
struct MixerDims {
  int32_t d = 0;  // d_model
  int32_t m = 0;  // mixer_width = a * b
  int32_t a = 0;  // kron_a
  int32_t b = 0;  // kron_b
  const int32_t *perm1 = nullptr;
  const int32_t *perm2 = nullptr;
};

MixerDims mixer_dims(const DecoderTables &model);

// y[0, d) = the block applied to x[0, d) (the caller RMS-normalises x). Runs on the
// calling thread with its own scratch rows; the b = 32 transforms spread over the pool
// unless the call is already inside a pool job.
void run_mixer_block(ComputePool &pool, const MixerDims &dims, const float *x,
                     const MixerWeights &weights, float *y);
void run_mixer_block(const DecoderTables &model, ComputePool &pool, const float *x,
                     const MixerWeights &weights, float *y);

// gate[j] = 1 + sum_k p_k * router_basis[k * m + j], p = softmax(x * router_w).
void route_mixer_gate(const float *x, int32_t d, const float *router_w, const float *router_basis,
                      float *gate, int32_t m);

// out = A^T V B for V the a x b row-major view of v; A is a x a, B is b x b. tmp holds
// a * b floats; out may be v.
void kron_transform(const float *v, const float *A, const float *B, int32_t a, int32_t b,
                    float *tmp, float *out);

// The b = 32 transform spread over the pool in min(a / 2, threads) parts that meet at
// a barrier between the two products; out may be v.
struct Kron32Context {
  const float *v = nullptr;
  const float *A = nullptr;
  int32_t a = 0;
  float *tmp = nullptr;
  const float *B = nullptr;
  float *out = nullptr;
  int32_t units = 0;  // a / 2 pairs of rows
  int32_t parts = 0;
  std::atomic<int32_t> *barrier = nullptr;
  int32_t barrier_target = 0;  // concurrent calls of the job that meet at the barrier
};
void parallel_kron_transform_32(ComputePool &pool, int32_t parts, Kron32Context &context);
void kron_transform_32_entry(void *context, int32_t begin, int32_t end);
void kron_transform_32_range(Kron32Context &context, int32_t begin, int32_t end);

// tmp rows [first, end): tmp[i][k] = sum_{n < count} A[n * step + i] * X[n * 32 + k].
void matmul_rows_32(const float *X, const float *A, int32_t step, int32_t count, int32_t end,
                    float *out, int32_t first);

// The three transforms of one block, as used by run_mixer_block: b = 32 goes through
// the pool kernel, anything else through kron_transform.
void mixer_transform(ComputePool &pool, const MixerDims &dims, const float *v, const float *A,
                     const float *B, float *tmp, float *out);

}  // namespace velmor
