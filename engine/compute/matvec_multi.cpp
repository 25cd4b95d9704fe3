/*
 * Multiplies several quantised matrices by one activation row, with a single pool job covering all
 * their rows. matvec_quantized_multi checks each matrix against the activation record, zeroes the
 * outputs of those that don't fit and appends the rest to a job, laid end to end in two index
 * spaces: single rows and blocks of four rows. The pool then splits one of these spaces, and the
 * range functions map each item back to its matrix and row. Block runs leave up to three rows per
 * matrix, which the calling thread finishes.
 */
#include "engine/compute/matvec_multi.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "engine/compute/matvec.h"
#include "engine/compute/matvec_kernels.h"
#include "engine/compute/quantize.h"

namespace velmor {

namespace {

// The starts are running totals over the accepted matrices. With 10 and 8 rows, row_start is 0 and
// 10, blocks is 2 and 2, and block_start is 0 and 2.
struct MultiMatrix {
  RowProduct product;
  float *out = nullptr;
  int64_t rows = 0;
  int64_t row_start = 0;    // first item of the single-row job space
  int64_t block_start = 0;  // first item of the 4-row job space
  int64_t blocks = 0;
};

struct MultiJob {
  std::vector<MultiMatrix> matrices;
};

// The matrix that owns item i of a job space whose starts are in increasing order.
template <class Start>
size_t owner(const MultiJob &job, size_t k, int64_t i, Start start) {
  while (k + 1 < job.matrices.size() && start(job.matrices[k + 1]) <= i) ++k;
  // A matrix with no blocks shares its start with the next one, so the <= steps past it and no
  // item lands on it.
  return k;
}

void matvec_multi_x4_range(const MultiJob &job, int32_t begin, int32_t end) {
  // A range may begin inside any matrix, so the search starts at 0; after that k only moves
  // forward, because items rise.
  size_t k = owner(job, 0, begin, [](const MultiMatrix &m) { return m.block_start; });
  for (int32_t b = begin; b < end; ++b) {
    k = owner(job, k, b, [](const MultiMatrix &m) { return m.block_start; });
    const MultiMatrix &m = job.matrices[k];
    // If the second matrix starts at block 25, item 27 is its block 2, rows 8 to 11.
    const int64_t r = 4 * (b - m.block_start);
    block_values(m.product, r, m.out + r);
  }
}

void matvec_multi_x4_entry(void *context, int32_t begin, int32_t end) {
  matvec_multi_x4_range(*static_cast<const MultiJob *>(context), begin, end);
}

void parallel_matvec_multi_x4(ComputePool &pool, int32_t blocks, MultiJob &job) {
  if (parallel_for_runs_inline(pool, blocks)) {
    matvec_multi_x4_range(job, 0, blocks);
    return;
  }
  parallel_for(pool, blocks, matvec_multi_x4_entry, &job);
}

void matvec_multi_rows_range(const MultiJob &job, int32_t begin, int32_t end) {
  size_t k = owner(job, 0, begin, [](const MultiMatrix &m) { return m.row_start; });
  for (int32_t i = begin; i < end; ++i) {
    k = owner(job, k, i, [](const MultiMatrix &m) { return m.row_start; });
    const MultiMatrix &m = job.matrices[k];
    const int64_t r = i - m.row_start;
    m.out[r] = row_value(m.product, r);
  }
}

void matvec_multi_rows_entry(void *context, int32_t begin, int32_t end) {
  matvec_multi_rows_range(*static_cast<const MultiJob *>(context), begin, end);
}

void parallel_matvec_multi_rows(ComputePool &pool, int32_t rows, MultiJob &job) {
  if (parallel_for_runs_inline(pool, rows)) {
    matvec_multi_rows_range(job, 0, rows);
    return;
  }
  parallel_for(pool, rows, matvec_multi_rows_entry, &job);
}

}  // namespace

void matvec_quantized_multi(const ComputeContext &ctx, const TensorView *const *matrices,
                            float *const *outputs, int32_t count, int32_t G) {
  if (count <= 0) return;
  const int32_t B = ctx.quant_block;
  // Read from the first matrix even if that one is rejected below, so the record must have been
  // quantised for its width.
  const int32_t record_cpb = activation_cpb(weight_width(matrices[0]->bits));
  const bool record_fits = G > 0 && ctx.act.act_scales.size() >= size_t(G) &&
                           ctx.act.act_codes.size() >= size_t(G) * size_t(B);
  const QuantKernels &kernels = kernels_for(B);

  // The record is laid out for the first matrix's class; the other class reads a
  // re-laid copy (the same codes, permuted within each group).
  // Thread-local and only growing, so steady-state calls do not allocate; nothing
  // below calls back into this function on the same thread.
  thread_local std::vector<int8_t> relaid;
  // The buffer outlives the call and may hold an earlier record, so it is refilled once per call,
  // on first need.
  bool relaid_ready = false;

  // The group sums of the codes are the same in both layouts.
  thread_local std::vector<int32_t> act_sums;
  if (record_fits) {
    act_sums.resize(G);
    activation_group_sums(ctx.act.act_codes.data(), G, B, act_sums.data());
  }

  // Workers reach this through the pointer given to the pool; naming the variable on another
  // thread would give that thread's own instance.
  thread_local MultiJob job;
  job.matrices.clear();
  job.matrices.reserve(count);
  int64_t total_rows = 0, total_blocks = 0;
  bool rows_only = !cpu_feature_flag;
  for (int32_t k = 0; k < count; ++k) {
    QuantMatrix qm;
    if (!describe_matrix(*matrices[k], B, qm) || !record_fits || qm.G != G) {
      const TensorView &v = *matrices[k];
      if (v.rank == 2 && v.dims[0] <= uint32_t{INT32_MAX})
        std::fill(outputs[k], outputs[k] + v.dims[0], 0.0f);
      // Rejected matrices take no place in the job, so job positions can differ from k and each
      // entry carries its own output pointer.
      continue;
    }
    const int8_t *codes = ctx.act.act_codes.data();
    if (activation_cpb(qm.width) != record_cpb) {
      if (!relaid_ready) {
        relaid_ready = true;
        relaid.resize(size_t(G) * size_t(B));
        relayout_activation_codes(ctx.act.act_codes.data(), relaid.data(), G, B, record_cpb,
                                  activation_cpb(qm.width));
      }
      codes = relaid.data();
    }
    MultiMatrix mm;
    int8_t table[16];
    kernel_level_table(ctx.codes, qm.width, table);
    make_row_product(mm.product, kernels, table,
                     ctx.codes.codebook_scale[code_table_index(qm.width)], qm.codes, qm.scales,
                     qm.G, qm.B, qm.width, qm.row_bytes, codes, ctx.act.act_scales.data());
    mm.product.act_sums = act_sums.data();
    mm.out = outputs[k];
    mm.rows = qm.rows;
    mm.row_start = total_rows;
    mm.block_start = total_blocks;
    if (cpu_feature_flag && x4_fits(qm.width, qm.B)) {
      mm.blocks = qm.rows / 4;
    } else if (qm.rows >= 4) {
      // One matrix with four or more rows but no 4-row kernel moves the whole call to single rows;
      // shorter ones don't, as the tail loop handles them.
      rows_only = true;
    }
    total_rows += qm.rows;
    total_blocks += mm.blocks;
    job.matrices.push_back(mm);
  }
  // Pool items are int32_t; bounding the rows also bounds the blocks, at most a quarter as many.
  if (job.matrices.empty() || total_rows > INT32_MAX) return;

  if (!rows_only && total_blocks > 0) {
    parallel_matvec_multi_x4(ctx.pool, static_cast<int32_t>(total_blocks), job);
    for (const MultiMatrix &m : job.matrices)
      for (int64_t r = 4 * m.blocks; r < m.rows; ++r) m.out[r] = row_value(m.product, r);
    return;
  }
  parallel_matvec_multi_rows(ctx.pool, static_cast<int32_t>(total_rows), job);
}

}  // namespace velmor
