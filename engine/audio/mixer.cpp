/*
 * Sends one row of d floats through a gated mixer. The row is scaled, padded to m and treated as
 * an a x b matrix, which three transforms multiply from both sides, with a permutation after each
 * of the first two. A softmax router fed by the unscaled input sets the gates applied before SiLU.
 * mixer_transform sends 32-wide matrices to a path that can split rows over the pool, where
 * workers share a context and meet at a barrier between the two products.
 */
#include "engine/audio/mixer.h"

#include <algorithm>
#include <cmath>

#include "engine/audio/silu.h"
#include "engine/compute/scratch.h"
#include "engine/format/speech_model.h"

namespace velmor {

namespace {

constexpr int32_t kRow = 32;

// out rows [first, end) of a 32-wide product: out[i][k] = sum_j tmp[i][j] * B[j][k].
void right_rows_32(const float *tmp, const float *B, int32_t first, int32_t end, float *out) {
  int32_t i = first;
  for (; i + 2 <= end; i += 2) {
    float r0[kRow] = {}, r1[kRow] = {};
    const float *t0 = tmp + int64_t{i} * kRow;
    const float *t1 = t0 + kRow;
    for (int32_t j = 0; j < kRow; ++j) {
      const float *brow = B + j * kRow;
      const float c0 = t0[j], c1 = t1[j];
      for (int32_t k = 0; k < kRow; ++k) {
        r0[k] = std::fma(c0, brow[k], r0[k]);
        r1[k] = std::fma(c1, brow[k], r1[k]);
      }
    }
    std::copy(r0, r0 + kRow, out + int64_t{i} * kRow);
    std::copy(r1, r1 + kRow, out + int64_t{i + 1} * kRow);
  }
  for (; i < end; ++i) {
    float r0[kRow] = {};
    const float *t0 = tmp + int64_t{i} * kRow;
    for (int32_t j = 0; j < kRow; ++j) {
      const float *brow = B + j * kRow;
      for (int32_t k = 0; k < kRow; ++k) r0[k] = std::fma(t0[j], brow[k], r0[k]);
    }
    std::copy(r0, r0 + kRow, out + int64_t{i} * kRow);
  }
}

// First row of the rows owned by parts [0, p) of `parts` over `units` pairs.
int32_t part_first_row(int32_t p, int32_t units, int32_t parts) {
  // Parts are counted in pairs of rows, so each part starts on an even row and suits the two-row
  // loops.
  return 2 * part_bound(p, units, parts);
}

}  // namespace

void route_mixer_gate(const float *x, int32_t d, const float *router_w, const float *router_basis,
                      float *gate, int32_t m) {
  float logits[kRouterWays] = {};
  for (int32_t i = 0; i < d; ++i) {
    const float *w = router_w + int64_t{i} * kRouterWays;
    for (int32_t k = 0; k < kRouterWays; ++k) logits[k] = std::fma(x[i], w[k], logits[k]);
  }
  // Subtracting the largest logit makes the largest exponent 0, so finite logits cannot overflow
  // exp and their sum is at least 1: 1000 and 999 become 1 and about 0.368.
  float top = -INFINITY;
  for (float l : logits) top = l > top ? l : top;  // a NaN logit never wins
  float e[kRouterWays];
  float sum = 0.0f;
  for (int32_t k = 0; k < kRouterWays; ++k) {
    e[k] = std::exp(logits[k] - top);
    sum += e[k];
  }
  const float inv = 1.0f / sum;
  float p[kRouterWays];
  for (int32_t k = 0; k < kRouterWays; ++k) p[k] = e[k] * inv;
  for (int32_t j = 0; j < m; ++j) {
    // Starts from 1, so the routed basis acts as an offset: a basis column of zeros leaves the
    // gate at exactly 1.
    float g = 1.0f;
    for (int32_t k = 0; k < kRouterWays; ++k) g = std::fma(p[k], router_basis[int64_t{k} * m + j], g);
    gate[j] = g;
  }
}

// Computes A^T * V * B, with v holding V row by row. The two products take a*b*(a+b)
// multiply-adds, 65536 for 32 x 32, where a full m x m matrix would take 1048576. tmp must overlap
// neither v nor out.
void kron_transform(const float *v, const float *A, const float *B, int32_t a, int32_t b,
                    float *tmp, float *out) {
  const int64_t size = int64_t{a} * b;
  std::fill(tmp, tmp + size, 0.0f);
  for (int32_t u = 0; u < a; ++u) {
    const float *vrow = v + int64_t{u} * b;
    for (int32_t i = 0; i < a; ++i) {
      // Row u of V feeds every row of tmp, weighted along row u of A, which is what makes this the
      // transpose of A times V.
      const float c = A[int64_t{u} * a + i];
      float *trow = tmp + int64_t{i} * b;
      for (int32_t k = 0; k < b; ++k) trow[k] = std::fma(c, vrow[k], trow[k]);
    }
  }
  // Every out row depends only on its own tmp row, so writing over v is safe here.
  for (int32_t r = 0; r < a; ++r) {
    float *orow = out + int64_t{r} * b;
    const float *trow = tmp + int64_t{r} * b;
    std::fill(orow, orow + b, 0.0f);
    for (int32_t k = 0; k < b; ++k) {
      const float c = trow[k];
      const float *brow = B + int64_t{k} * b;
      for (int32_t j = 0; j < b; ++j) orow[j] = std::fma(c, brow[j], orow[j]);
    }
  }
}

void matmul_rows_32(const float *X, const float *A, int32_t step, int32_t count, int32_t end,
                    float *out, int32_t first) {
  int32_t i = first;
  if (count < 1) {
    std::fill(out + int64_t{first} * kRow, out + int64_t{end} * kRow, 0.0f);
    return;
  }
  for (; i + 2 <= end; i += 2) {
    float r0[kRow] = {}, r1[kRow] = {};
    for (int32_t n = 0; n < count; ++n) {
      const float *xrow = X + int64_t{n} * kRow;
      // step is the row stride of A: output row i is weighted by column i, read at n * step + i.
      const float c0 = A[int64_t{n} * step + i], c1 = A[int64_t{n} * step + i + 1];
      for (int32_t k = 0; k < kRow; ++k) {
        r0[k] = std::fma(c0, xrow[k], r0[k]);
        r1[k] = std::fma(c1, xrow[k], r1[k]);
      }
    }
    std::copy(r0, r0 + kRow, out + int64_t{i} * kRow);
    std::copy(r1, r1 + kRow, out + int64_t{i + 1} * kRow);
  }
  for (; i < end; ++i) {
    float r0[kRow] = {};
    for (int32_t n = 0; n < count; ++n) {
      const float *xrow = X + int64_t{n} * kRow;
      const float c0 = A[int64_t{n} * step + i];
      for (int32_t k = 0; k < kRow; ++k) r0[k] = std::fma(c0, xrow[k], r0[k]);
    }
    std::copy(r0, r0 + kRow, out + int64_t{i} * kRow);
  }
}

// begin and end count parts, not rows. Each split call adds one to the barrier whatever its range,
// so a split job needs one call per part, all running at the same time, or the wait never ends.
void kron_transform_32_range(Kron32Context &c, int32_t begin, int32_t end) {
  if (begin == 0 && end == c.parts) {
    // The whole job in one call (inline, or a single part): no one to wait for.
    matmul_rows_32(c.v, c.A, c.a, c.a, c.a, c.tmp, 0);
    right_rows_32(c.tmp, c.B, 0, c.a, c.out);
    return;
  }
  const int32_t first = part_first_row(begin, c.units, c.parts);
  const int32_t last = part_first_row(end, c.units, c.parts);
  matmul_rows_32(c.v, c.A, c.a, c.a, last, c.tmp, first);
  // out may be v: no part may overwrite v before every part has read all of it.
  c.barrier->fetch_add(1, std::memory_order_seq_cst);
  while (c.barrier->load(std::memory_order_acquire) < c.barrier_target) cpu_relax();
  right_rows_32(c.tmp, c.B, first, last, c.out);
}

void kron_transform_32_entry(void *context, int32_t begin, int32_t end) {
  kron_transform_32_range(*static_cast<Kron32Context *>(context), begin, end);
}

void parallel_kron_transform_32(ComputePool &pool, int32_t parts, Kron32Context &context) {
  context.parts = std::max(parts, int32_t{1});
  // The barrier waits for exactly the calls the pool will make at once: one per part
  // when it dispatches (parts never exceed its threads), none when it runs inline.
  const bool inline_run = parallel_for_runs_inline(pool, context.parts);
  context.barrier_target = inline_run ? 1 : std::min(context.parts, pool.thread_count);
  std::atomic<int32_t> barrier{0};
  context.barrier = &barrier;
  // Asking for 8 parts on 4 threads gives a target of 4, below the part count, so the whole job
  // runs here in one call, which skips the barrier.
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
  // There are no more parts than row pairs or threads: a = 32 gives 16 pairs, so 6 threads give 6
  // parts and 20 threads give 16.
  const int32_t parts = std::min(context.units, pool.thread_count);
  if (context.units < 1) {
    kron_transform(v, A, B, dims.a, dims.b, tmp, out);
    return;
  }
  parallel_kron_transform_32(pool, parts, context);
}

MixerDims mixer_dims(const EngineModel &model) {
  MixerDims dims;
  dims.d = static_cast<int32_t>(model.d_model);
  dims.m = static_cast<int32_t>(model.mixer_width);
  dims.a = model.kron_a;
  dims.b = model.kron_b;
  dims.perm1 = model.mixer_perm1.data();
  dims.perm2 = model.mixer_perm2.data();
  return dims;
}

void run_mixer_block(ComputePool &pool, const MixerDims &dims, const float *x,
                     const MixerWeights &w, float *y) {
  const int32_t d = dims.d;
  const int32_t m = dims.m;
  float *u = scratch(tls_mixer_in, static_cast<size_t>(m)).data();
  float *mid = scratch(tls_mixer_mid, static_cast<size_t>(m)).data();
  float *gate = scratch(tls_mixer_gate, static_cast<size_t>(m)).data();
  float *tmp = scratch(tls_mixer_tmp, static_cast<size_t>(dims.a) * dims.b).data();

  route_mixer_gate(x, d, w.router_w, w.router_basis, gate, m);
  for (int32_t i = 0; i < d; ++i) u[i] = w.in_scale[i] * x[i];
  // The transform reads the padded row as a full matrix, so the tail past d must be cleared; this
  // needs d <= m.
  std::fill(u + d, u + m, 0.0f);
  mixer_transform(pool, dims, u, w.kron_a1, w.kron_b1, tmp, mid);

  int32_t i = 0;
  for (; i + 4 <= m; i += 4) {
    float v[4];
    for (int32_t lane = 0; lane < 4; ++lane) {
      const int32_t k = i + lane;
      // Reads mid in permuted order and writes to u, since permuting in place would overwrite
      // values still to be read. With mid 2, gate 1.5, gate_mul 0.5 and gate_bias 0.25, SiLU
      // receives 1.75.
      v[lane] = std::fma(mid[dims.perm1[k]], gate[k] * w.gate_mul[k], w.gate_bias[k]);
    }
    silu4(v);
    std::copy(v, v + 4, u + i);
  }
  for (; i < m; ++i) u[i] = std::fma(mid[dims.perm1[i]], gate[i] * w.gate_mul[i], w.gate_bias[i]);
  // For m = 10 the four-lane loop covers 0 to 7, and this activates the last 2 values from index
  // 8.
  silu_row(u + (m & ~3), m & 3);

  mixer_transform(pool, dims, u, w.kron_a2, w.kron_b2, tmp, mid);
  for (int32_t k = 0; k < m; ++k) u[k] = mid[dims.perm2[k]] * w.mid_scale[k];
  mixer_transform(pool, dims, u, w.kron_a3, w.kron_b3, tmp, mid);
  // x was last read before the first transform, so y may be the same row as x. Values from d to m
  // are dropped.
  for (int32_t k = 0; k < d; ++k) y[k] = mid[k] * w.out_scale[k];
}

void run_mixer_block(EngineModel &model, const float *x, const MixerWeights &weights, float *y) {
  run_mixer_block(model.pool, mixer_dims(model), x, weights, y);
}

}  // namespace velmor
