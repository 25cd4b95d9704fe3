/*
 * Applies one feed-forward row by alternating dense Kronecker-factored transforms with elementwise
 * steps. run_mixer_block checks the sizes, takes scratch rows, and passes data back and forth
 * between u and mid while tmp holds the half-finished product of the transform in progress.
 * mixer_transform sends b = 32 to a pool-split path and other widths to a single-threaded kernel.
 * In the split path, each part writes its own rows of tmp, meets the others at a spinning barrier,
 * then writes the same rows of out. The small wrappers choose between FMA and portable kernels at
 * run time.
 */
#include "engine/layers/mixer.h"

#include <algorithm>
#include <cmath>

#include "engine/compute/cpu_features.h"
#include "engine/compute/scratch.h"
#include "engine/format/speech_model.h"
#include "engine/layers/mixer_kernels.inl"
#include "engine/layers/mixer_variants.h"
#include "engine/layers/silu.h"

namespace velmor {

namespace {

// First row of the rows owned by parts [0, p) of `parts` over `units` pairs.
int32_t part_first_row(int32_t p, int32_t units, int32_t parts) {
  // Bounds are counted in pairs, so a part always starts on an even row and no pair is shared: a
  // bound of 3 pairs is row 6.
  return 2 * part_bound(p, units, parts);
}

void right_rows_32(const float *tmp, const float *B, int32_t first, int32_t end, float *out) {
#if defined(__x86_64__)
  if (use_fma_kernels()) return right_rows_32_fma(tmp, B, first, end, out);
#endif
  right_rows_32_kernel(tmp, B, first, end, out);
}

}  // namespace

void kron_transform(const float *v, const float *A, const float *B, int32_t a, int32_t b,
                    float *tmp, float *out) {
#if defined(__x86_64__)
  // The CPU check happens on each call, and builds for other architectures contain just the
  // portable kernel below.
  if (use_fma_kernels()) return kron_transform_fma(v, A, B, a, b, tmp, out);
#endif
  kron_transform_kernel(v, A, B, a, b, tmp, out);
}

void matmul_rows_32(const float *X, const float *A, int32_t step, int32_t count, int32_t end,
                    float *out, int32_t first) {
#if defined(__x86_64__)
  if (use_fma_kernels()) return matmul_rows_32_fma(X, A, step, count, end, out, first);
#endif
  matmul_rows_32_kernel(X, A, step, count, end, out, first);
}

void route_mixer_gate(const float *x, int32_t d, const float *router_w, const float *router_basis,
                      float *gate, int32_t m) {
#if defined(__x86_64__)
  if (use_fma_kernels()) return route_mixer_gate_fma(x, d, router_w, router_basis, gate, m);
#endif
  route_mixer_gate_kernel(x, d, router_w, router_basis, gate, m);
}

// Runs parts [begin, end) of the job. Both products use the same row range, so parts write
// disjoint rows of tmp and out and need no lock.
void kron_transform_32_range(Kron32Context &c, int32_t begin, int32_t end) {
  if (begin == 0 && end == c.parts) {
    // The whole job in one call (inline, or a single part): no one to wait for.
    matmul_rows_32(c.v, c.A, c.a, c.a, c.a, c.tmp, 0);
    right_rows_32(c.tmp, c.B, 0, c.a, c.out);
    return;
  }
  const int32_t first = part_first_row(begin, c.units, c.parts);
  const int32_t last = part_first_row(end, c.units, c.parts);
  // Each row of this product sums over all c.a rows of v, not just the rows this part owns, which
  // is why v has to stay intact until the barrier.
  matmul_rows_32(c.v, c.A, c.a, c.a, last, c.tmp, first);
  // out may be v: no part may overwrite v before every part has read all of it.
  c.barrier->fetch_add(1, std::memory_order_seq_cst);
  while (c.barrier->load(std::memory_order_acquire) < c.barrier_target) cpu_relax();
  right_rows_32(c.tmp, c.B, first, last, c.out);
}

void kron_transform_32_entry(void *context, int32_t begin, int32_t end) {
  kron_transform_32_range(*static_cast<Kron32Context *>(context), begin, end);
}

// Fills in parts, barrier and barrier_target; the caller sets the other fields. The barrier lives
// on this stack frame, so context.barrier must not be used after the return.
void parallel_kron_transform_32(ComputePool &pool, int32_t parts, Kron32Context &context) {
  context.parts = std::max(parts, int32_t{1});
  // The barrier waits for exactly the calls the pool will make at once: one per part
  // when it dispatches (parts never exceed its threads), none when it runs inline.
  const bool inline_run = parallel_for_runs_inline(pool, context.parts);
  context.barrier_target = inline_run ? 1 : std::min(context.parts, pool.thread_count);
  std::atomic<int32_t> barrier{0};
  context.barrier = &barrier;
  // With fewer concurrent calls than parts, a split run could spin forever on a part not yet
  // started, so the whole range runs here and skips the barrier.
  if (inline_run || context.barrier_target < context.parts) {
    kron_transform_32_range(context, 0, context.parts);
    return;
  }
  parallel_for(pool, context.parts, kron_transform_32_entry, &context);
}

void mixer_transform(ComputePool &pool, const MixerDims &dims, const float *v, const float *A,
                     const float *B, float *tmp, float *out) {
  if (dims.b != kRow) {
    kron_transform(v, A, B, dims.a, dims.b, tmp, out);
    return;
  }
  Kron32Context context;
  context.v = v;
  context.A = A;
  context.a = dims.a;
  context.tmp = tmp;
  context.B = B;
  context.out = out;
  context.units = dims.a / 2;
  // One part needs at least one pair of rows: a = 16 with 4 threads gives 8 units and 4 parts,
  // while a = 4 gives 2 parts.
  const int32_t parts = std::min(context.units, pool.thread_count);
  // With a = 1 there is no pair to hand out, so the general kernel does the work.
  if (context.units < 1) {
    kron_transform(v, A, B, dims.a, dims.b, tmp, out);
    return;
  }
  parallel_kron_transform_32(pool, parts, context);
}

MixerDims mixer_dims(const DecoderTables &model) {
  MixerDims dims;
  dims.d = static_cast<int32_t>(model.d_model);
  dims.m = static_cast<int32_t>(model.mixer_width);
  dims.a = model.kron_a;
  dims.b = model.kron_b;
  // The permutations are borrowed, so the model must outlive the returned dims and leave these
  // vectors unresized.
  dims.perm1 = model.mixer_perm1.data();
  dims.perm2 = model.mixer_perm2.data();
  return dims;
}

void run_mixer_block(ComputePool &pool, const MixerDims &dims, const float *x,
                     const MixerWeights &w, float *y) {
  const int32_t d = dims.d;
  const int32_t m = dims.m;
  // Binding guarantees these; a record that breaks them gives zeros, never a stray read.
  if (d < 1 || m < d || dims.a < 1 || dims.b < 1 || int64_t{dims.a} * dims.b != m ||
      dims.perm1 == nullptr || dims.perm2 == nullptr) {
    // The a * b check is done in 64 bits so an overflowed product cannot pass for m. A negative d
    // is clamped to an empty fill.
    std::fill(y, y + std::max(d, int32_t{0}), 0.0f);
    return;
  }
  float *u = scratch(tls_mixer_in, static_cast<size_t>(m)).data();
  float *mid = scratch(tls_mixer_mid, static_cast<size_t>(m)).data();
  float *gate = scratch(tls_mixer_gate, static_cast<size_t>(m)).data();
  float *tmp = scratch(tls_mixer_tmp, static_cast<size_t>(dims.a) * dims.b).data();

  // The router sees x before in_scale is applied.
  route_mixer_gate(x, d, w.router_w, w.router_basis, gate, m);
  for (int32_t i = 0; i < d; ++i) u[i] = w.in_scale[i] * x[i];
  // The transform reads all m inputs, so the entries past d must be zero rather than whatever the
  // scratch row holds.
  std::fill(u + d, u + m, 0.0f);
  mixer_transform(pool, dims, u, w.kron_a1, w.kron_b1, tmp, mid);

  int32_t i = 0;
  for (; i + 4 <= m; i += 4) {
    float v[4];
    for (int32_t lane = 0; lane < 4; ++lane) {
      const int32_t k = i + lane;
      // Gathers from mid into u, so the permutation never overwrites an entry it still has to
      // read. With mid 2, gate 1.5, gate_mul 2 and gate_bias -1, the SiLU input is 2 * 3 - 1 = 5.
      v[lane] = std::fma(mid[dims.perm1[k]], gate[k] * w.gate_mul[k], w.gate_bias[k]);
    }
    silu4(v);
    std::copy(v, v + 4, u + i);
  }
  for (; i < m; ++i) u[i] = std::fma(mid[dims.perm1[i]], gate[i] * w.gate_mul[i], w.gate_bias[i]);
  // Covers the entries left after the groups of four: for m = 10 that is 2 values starting at u +
  // 8, and for a multiple of 4 the length is 0.
  silu_row(u + (m & ~3), m & 3);

  mixer_transform(pool, dims, u, w.kron_a2, w.kron_b2, tmp, mid);
  for (int32_t k = 0; k < m; ++k) u[k] = mid[dims.perm2[k]] * w.mid_scale[k];
  mixer_transform(pool, dims, u, w.kron_a3, w.kron_b3, tmp, mid);
  // Only the first d outputs are kept. y is first written here, after the last read of x.
  for (int32_t k = 0; k < d; ++k) y[k] = mid[k] * w.out_scale[k];
}

void run_mixer_block(const DecoderTables &model, ComputePool &pool, const float *x,
                     const MixerWeights &weights, float *y) {
  run_mixer_block(pool, mixer_dims(model), x, weights, y);
}

}  // namespace velmor
