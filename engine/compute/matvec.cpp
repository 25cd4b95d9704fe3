#include "engine/compute/matvec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "engine/compute/matvec_kernels.h"
#include "engine/compute/quantize.h"
#include "engine/compute/scratch.h"

namespace velmor {

// ---- Choice of the kernel table: the one place that maps the processor flags to a set ----

const QuantKernels &kernels_for_isa(CpuIsa isa) {
#if defined(__x86_64__)
  switch (isa) {
    case CpuIsa::avx2:
      return avx2_kernels();
    case CpuIsa::avx_vnni:
      return avxvnni_kernels();
    case CpuIsa::avx512_vnni:
      return avx512vnni_kernels();
    default:
      break;
  }
#endif
  return portable_kernels();
}

const QuantKernels &kernels_for(int32_t B) {
  if (!cpu_feature_flag || B % 128 != 0) return portable_kernels();
  return kernels_for_isa(cpu_isa);
}

const QuantKernels &int8_kernels() {
  return cpu_feature_flag ? kernels_for_isa(cpu_isa) : portable_kernels();
}

// ---- Row products ----

namespace {

// Groups per kernel call: bounds the stack buffers whatever the row length.
constexpr int32_t kChunk = 64;
// Groups unpacked at a time by the batched products.
constexpr int32_t kBatchChunk = 16;

GroupSumsRow row_kernel(const QuantKernels &k, int32_t w) {
  switch (w) {
    case 1:
      return k.q1_row;
    case 2:
    case kTernaryWidth:
      return k.q2_row;
    case 3:
      return k.q3_row;
    default:
      return k.q4_row;
  }
}

GroupSumsX4 x4_kernel(const QuantKernels &k, int32_t w) {
  switch (w) {
    case 1:
      return k.q1_x4;
    case 2:
    case kTernaryWidth:
      return k.q2_x4;
    case 3:
      return nullptr;
    default:
      return k.q4_x4;
  }
}

float level_scale_of(const WeightCodes &weight_codes, int32_t w) {
  return weight_codes.codebook_scale[code_table_index(w)];
}

}  // namespace

bool x4_fits(int32_t w, int32_t B) {
  switch (w) {
    case 4:
      return B % 32 == 0;
    case 2:
    case kTernaryWidth:
      return B % 64 == 0;
    case 1:
      return B % 128 == 0;
    default:
      return false;
  }
}

void make_row_product(RowProduct &p, const QuantKernels &kernels, const int8_t *table,
                      float level_scale, const uint8_t *codes, const uint8_t *scales, int32_t G,
                      int32_t B, int32_t w, int64_t row_bytes, const int8_t *act_codes,
                      const float *act_scales) {
  p.kernels = &kernels;
  p.row = row_kernel(kernels, w);
  p.x4 = x4_kernel(kernels, w);
  p.codes = codes;
  p.scales = scales;
  p.row_bytes = row_bytes;
  p.group_bytes = group_code_bytes(w, B);
  p.G = G;
  p.B = B;
  p.width = w;
  p.act_codes = act_codes;
  p.act_scales = act_scales;
  std::memcpy(p.table, table, 16);
  p.level_scale = level_scale;
}

void activation_group_sums(const int8_t *codes, int32_t G, int32_t B, int32_t *sums) {
  for (int32_t g = 0; g < G; ++g) {
    int32_t s = 0;
    for (int32_t j = 0; j < B; ++j) s += codes[int64_t{g} * B + j];
    sums[g] = s;
  }
}

float row_value(const RowProduct &p, int64_t r) {
  const uint8_t *codes = p.codes + r * p.row_bytes;
  const uint8_t *scales = p.scales + r * p.G * 2;
  int32_t sums[kChunk];
  float acc = 0.0f;
  for (int32_t g0 = 0; g0 < p.G; g0 += kChunk) {
    const int32_t n = std::min(kChunk, p.G - g0);
    p.row(codes + g0 * p.group_bytes, p.act_codes + int64_t{g0} * p.B,
          p.act_sums ? p.act_sums + g0 : nullptr, p.table, n, p.B, sums);
    acc = p.kernels->combine(acc, sums, scales + 2 * int64_t{g0}, p.act_scales + g0, p.level_scale,
                             n);
  }
  return acc;
}

void block_values(const RowProduct &p, int64_t r, float out[4]) {
  const uint8_t *codes = p.codes + r * p.row_bytes;
  const uint8_t *scales = p.scales + r * p.G * 2;
  int32_t sums[4 * kChunk];
  float acc[4] = {};
  for (int32_t g0 = 0; g0 < p.G; g0 += kChunk) {
    const int32_t n = std::min(kChunk, p.G - g0);
    p.x4(codes + g0 * p.group_bytes, p.row_bytes, p.act_codes + int64_t{g0} * p.B,
         p.act_sums ? p.act_sums + g0 : nullptr, p.table, n, p.B, sums);
    p.kernels->combine_x4(acc, sums, scales + 2 * int64_t{g0}, int64_t{p.G} * 2, p.act_scales + g0,
                          p.level_scale, n);
  }
  for (int32_t i = 0; i < 4; ++i) out[i] = acc[i];
}

bool describe_matrix(const TensorView &view, int32_t B, QuantMatrix &m) {
  m = QuantMatrix{};
  const int32_t w = weight_width(view.bits);
  if (view.kind != kTensorQuantized || view.rank != 2 || w == 0 || !valid_group_size(B) ||
      view.data == nullptr || view.dims[0] == 0 || view.dims[1] == 0)
    return false;
  const int64_t rows = view.dims[0], cols = view.dims[1];
  const int64_t G = (cols + B - 1) / B;
  if (rows > std::numeric_limits<int32_t>::max() || G > std::numeric_limits<int32_t>::max())
    return false;
  const int64_t group_bytes = group_code_bytes(w, B);
  const int64_t row_bytes = G * group_bytes;
  // rows < 2^31 and row_bytes < 2^44: the total fits in 64 bits.
  const uint64_t need = uint64_t(rows) * uint64_t(row_bytes + 2 * G);
  if (view.byte_size < need) return false;
  m.width = w;
  m.B = B;
  m.rows = rows;
  m.cols = cols;
  m.G = static_cast<int32_t>(G);
  m.group_bytes = group_bytes;
  m.row_bytes = row_bytes;
  m.codes = view.data;
  m.scales = view.data + rows * row_bytes;
  return true;
}

// ---- matvec_quantized ----

namespace {

void fill_zero(float *y, int64_t n) {
  if (n > 0) std::fill(y, y + n, 0.0f);
}

// Output rows a caller sized for a matrix it could not use, or 0 when even its shape
// is unusable.
int64_t declared_rows(const TensorView &W) {
  if (W.rank != 2 || W.dims[0] > uint32_t{std::numeric_limits<int32_t>::max()}) return 0;
  return W.dims[0];
}

// Rows the single-row record can serve: the group count it was made with must be the
// matrix's, and the record must hold that many groups.
bool single_record_fits(const ActivationScratch &act, const QuantMatrix &m, int32_t G) {
  return G == m.G && act.act_scales.size() >= size_t(G) &&
         act.act_codes.size() >= size_t(G) * size_t(m.B);
}

void make_single_row_product(RowProduct &p, const WeightCodes &weight_codes,
                             const QuantKernels &kernels, const QuantMatrix &m,
                             const ActivationRow &act) {
  int8_t table[16];
  kernel_level_table(weight_codes, m.width, table);
  make_row_product(p, kernels, table, level_scale_of(weight_codes, m.width), m.codes, m.scales, m.G,
                   m.B, m.width, m.row_bytes, act.codes, act.scales);
}

struct MatvecJob {
  const RowProduct *product;
  float *y;
};

void matvec_x4_range(const MatvecJob &job, int32_t begin, int32_t end) {
  for (int32_t b = begin; b < end; ++b)
    block_values(*job.product, 4 * int64_t{b}, job.y + 4 * int64_t{b});
}

void matvec_x4_entry(void *context, int32_t begin, int32_t end) {
  matvec_x4_range(*static_cast<const MatvecJob *>(context), begin, end);
}

void parallel_matvec_x4(ComputePool &pool, int32_t blocks, MatvecJob &job) {
  parallel_for(pool, blocks, matvec_x4_entry, &job);
}

void matvec_rows_range(const MatvecJob &job, int32_t begin, int32_t end) {
  for (int32_t r = begin; r < end; ++r) job.y[r] = row_value(*job.product, r);
}

void matvec_rows_entry(void *context, int32_t begin, int32_t end) {
  matvec_rows_range(*static_cast<const MatvecJob *>(context), begin, end);
}

void parallel_matvec_rows(ComputePool &pool, int32_t rows, MatvecJob &job) {
  parallel_for(pool, rows, matvec_rows_entry, &job);
}

}  // namespace

void matvec_quantized(const ComputeContext &ctx, const TensorView &W, float *y, int32_t G,
                      int32_t limit) {
  QuantMatrix m;
  if (!describe_matrix(W, ctx.quant_block, m)) {
    const int64_t declared = declared_rows(W);
    fill_zero(y, limit > 0 && limit < declared ? limit : declared);
    return;
  }
  const int32_t rows = static_cast<int32_t>(limit > 0 && limit < m.rows ? limit : m.rows);
  if (!single_record_fits(ctx.act, m, G)) {
    fill_zero(y, rows);
    return;
  }
  RowProduct p;
  make_single_row_product(p, ctx.codes, kernels_for(m.B), m,
                          {ctx.act.act_codes.data(), ctx.act.act_scales.data()});
  // Summed once here rather than again in every block of rows.
  int32_t *act_sums = scratch(tls_act_sums, size_t(G)).data();
  activation_group_sums(ctx.act.act_codes.data(), G, m.B, act_sums);
  p.act_sums = act_sums;
  MatvecJob job{&p, y};
  if (cpu_feature_flag && rows >= 4 && x4_fits(m.width, m.B)) {
    const int32_t blocks = rows / 4;
    // Small products cost less than a pool round trip.
    if (4 * blocks <= 63)
      matvec_x4_range(job, 0, blocks);
    else
      parallel_matvec_x4(ctx.pool, blocks, job);
    matvec_rows_range(job, 4 * blocks, rows);
    return;
  }
  if (rows >= 64)
    parallel_matvec_rows(ctx.pool, rows, job);
  else
    matvec_rows_range(job, 0, rows);
}

void dot_quantized_x4(const WeightCodes &weight_codes, const ActivationRow &act,
                      const uint8_t *codes, const uint8_t *scales, int32_t G, int32_t B, int32_t w,
                      int64_t row_bytes, float out[4]) {
  w = weight_width(w);
  if (w == 0 || !valid_group_size(B)) {
    std::fill(out, out + 4, 0.0f);
    return;
  }
  int8_t table[16];
  kernel_level_table(weight_codes, w, table);
  RowProduct p;
  make_row_product(p, kernels_for(B), table, level_scale_of(weight_codes, w), codes, scales, G, B,
                   w, row_bytes, act.codes, act.scales);
  if (p.x4 == nullptr) {
    for (int32_t i = 0; i < 4; ++i) out[i] = row_value(p, i);
    return;
  }
  block_values(p, 0, out);
}

void dot_quantized_x4(const ComputeContext &ctx, const uint8_t *codes, const uint8_t *scales,
                      int32_t G, int32_t B, int32_t w, int64_t row_bytes, float out[4]) {
  dot_quantized_x4(ctx.codes, {ctx.act.act_codes.data(), ctx.act.act_scales.data()}, codes, scales,
                   G, B, w, row_bytes, out);
}

float dot_quantized_row(const WeightCodes &weight_codes, const ActivationRow &act,
                        const uint8_t *codes, const uint8_t *scales, int64_t r, int32_t G,
                        int32_t B, int32_t w) {
  w = weight_width(w);
  if (w == 0 || !valid_group_size(B)) return 0.0f;
  int8_t table[16];
  kernel_level_table(weight_codes, w, table);
  RowProduct p;
  // Row r's codes are given; its scales sit r rows into the matrix's scale area.
  make_row_product(p, kernels_for(B), table, level_scale_of(weight_codes, w), codes,
                   scales + r * int64_t{G} * 2, G, B, w, 0, act.codes, act.scales);
  return row_value(p, 0);
}

float dot_quantized_row(const ComputeContext &ctx, const uint8_t *codes, const uint8_t *scales,
                        int64_t r, int32_t G, int32_t B, int32_t w) {
  return dot_quantized_row(ctx.codes, {ctx.act.act_codes.data(), ctx.act.act_scales.data()}, codes,
                           scales, r, G, B, w);
}

float dot_q4_row(const Q4RowArgs &a) {
  if (!valid_group_size(a.B) || a.G <= 0) return 0.0f;
  RowProduct p;
  make_row_product(p, kernels_for(a.B), a.table, a.level_scale, a.codes, a.scales, a.G, a.B, 4, 0,
                   a.act_codes, a.act_scales);
  return row_value(p, 0);
}

// ---- Batched products ----

namespace {

struct BatchJob {
  const WeightCodes *weight_codes;
  const QuantKernels *kernels;
  QuantMatrix m;
  const int8_t *act_codes;  // batch_codes
  const float *act_scales;  // batch_scales
  int32_t K;
  float level_scale;
  float *y;
};

// Unpacks groups [g0, g0 + n) of weight row r into natural-order levels.
void unpack_row_groups(const BatchJob &job, int64_t r, int32_t g0, int32_t n, int8_t *out) {
  const QuantMatrix &m = job.m;
  unpack_codes_i8(*job.weight_codes, m.codes + r * m.row_bytes + g0 * m.group_bytes, out, n, m.B,
                  m.width);
}

const uint8_t *row_scales(const QuantMatrix &m, int64_t r, int32_t g0) {
  return m.scales + (r * m.G + g0) * 2;
}

const int8_t *act_group(const BatchJob &job, int32_t k, int32_t g) {
  return job.act_codes + (int64_t{k} * job.m.G + g) * job.m.B;
}

const float *act_group_scales(const BatchJob &job, int32_t k, int32_t g0) {
  return job.act_scales + int64_t{k} * job.m.G + g0;
}

// Folds the group sums of weight rows r0 .. r0 + rows - 1 against activation row k into
// their accumulators: row i's n sums at sums + i x n, its accumulator at acc[i].
void combine_rows(const BatchJob &job, float *acc, const int32_t *sums, int32_t rows, int64_t r0,
                  int32_t k, int32_t g0, int32_t n) {
  const QuantKernels &kern = *job.kernels;
  for (int32_t i = 0; i < rows; ++i)
    acc[i] = kern.combine(acc[i], sums + i * n, row_scales(job.m, r0 + i, g0),
                          act_group_scales(job, k, g0), job.level_scale, n);
}

// Runs blocks [begin, end) of Rows weight rows each (block b: rows Rows x b onwards).
// Per chunk of groups the block's rows are unpacked, row i's levels from
// levels + i x chunk x B, and `fold_chunk(levels, chunk, r0, g0, n, acc)` folds them into
// the K x Rows accumulators (activation row k's at acc + Rows x k), which are then stored.
template <int32_t Rows, class FoldChunk>
void run_row_blocks(const BatchJob &job, int32_t begin, int32_t end, FoldChunk &&fold_chunk) {
  const QuantMatrix &m = job.m;
  const int32_t chunk = std::min(m.G, kBatchChunk);
  int8_t *levels = scratch(tls_batch_levels, size_t(Rows) * chunk * m.B).data();
  const std::span<float> acc = scratch(tls_batch_acc, size_t(Rows) * job.K);
  for (int32_t b = begin; b < end; ++b) {
    const int64_t r0 = Rows * int64_t{b};
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int32_t g0 = 0; g0 < m.G; g0 += chunk) {
      const int32_t n = std::min(chunk, m.G - g0);
      for (int32_t i = 0; i < Rows; ++i)
        unpack_row_groups(job, r0 + i, g0, n, levels + size_t(i) * chunk * m.B);
      fold_chunk(static_cast<const int8_t *>(levels), chunk, r0, g0, n, acc.data());
    }
    for (int32_t k = 0; k < job.K; ++k)
      for (int32_t i = 0; i < Rows; ++i) job.y[k * m.rows + r0 + i] = acc[Rows * size_t(k) + i];
  }
}

void matmul_i8_range(const BatchJob &job, int32_t begin, int32_t end) {
  const int32_t B = job.m.B;
  const QuantKernels &kern = *job.kernels;
  run_row_blocks<4>(
      job, begin, end,
      [&](const int8_t *levels, int32_t chunk, int64_t r0, int32_t g0, int32_t n, float *acc) {
        const auto weight_group = [&](int32_t i, int32_t g) {
          return levels + (size_t(i) * chunk + g) * B;
        };
        int32_t sums[16 * kBatchChunk];
        int32_t k = 0;
        for (; k + 4 <= job.K; k += 4) {
          for (int32_t g = 0; g < n; ++g) {
            const int8_t *a4[4] = {act_group(job, k, g0 + g), act_group(job, k + 1, g0 + g),
                                   act_group(job, k + 2, g0 + g), act_group(job, k + 3, g0 + g)};
            const int8_t *w4[4] = {weight_group(0, g), weight_group(1, g), weight_group(2, g),
                                   weight_group(3, g)};
            int32_t out[4][4];
            kern.dot_i8_tile4x4(a4, w4, B, out);
            for (int32_t a = 0; a < 4; ++a)
              for (int32_t i = 0; i < 4; ++i) sums[(4 * a + i) * n + g] = out[a][i];
          }
          for (int32_t a = 0; a < 4; ++a)
            combine_rows(job, acc + 4 * size_t(k + a), sums + 4 * a * n, 4, r0, k + a, g0, n);
        }
        for (; k < job.K; ++k) {
          for (int32_t g = 0; g < n; ++g) {
            const int8_t *w4[4] = {weight_group(0, g), weight_group(1, g), weight_group(2, g),
                                   weight_group(3, g)};
            int32_t out[4];
            kern.dot_i8_x4_aligned(act_group(job, k, g0 + g), w4, B, out);
            for (int32_t i = 0; i < 4; ++i) sums[i * n + g] = out[i];
          }
          combine_rows(job, acc + 4 * size_t(k), sums, 4, r0, k, g0, n);
        }
      });
}

void matmul_i8_entry(void *context, int32_t begin, int32_t end) {
  matmul_i8_range(*static_cast<const BatchJob *>(context), begin, end);
}

void parallel_matmul_i8(ComputePool &pool, int32_t blocks, BatchJob &job) {
  parallel_for(pool, blocks, matmul_i8_entry, &job);
}

void matmul_q4_range(const BatchJob &job, int32_t begin, int32_t end) {
  const int32_t B = job.m.B;
  const QuantKernels &kern = *job.kernels;
  const int32_t chunk = std::min(job.m.G, kBatchChunk);
  int8_t *tiles = scratch(tls_batch_tiles, size_t(4) * chunk * B).data();
  run_row_blocks<4>(
      job, begin, end,
      [&](const int8_t *levels, int32_t, int64_t r0, int32_t g0, int32_t n, float *acc) {
        // Tile t of group g: elements 4t .. 4t + 3 of row 0, then of rows 1, 2 and 3.
        for (int32_t g = 0; g < n; ++g)
          for (int32_t t = 0; t < B / 4; ++t)
            for (int32_t i = 0; i < 4; ++i)
              std::memcpy(tiles + (size_t(g) * B + 4 * t) * 4 + 4 * i,
                          levels + (size_t(i) * chunk + g) * B + 4 * t, 4);
        int32_t sums[4 * kBatchChunk];
        for (int32_t k = 0; k < job.K; ++k) {
          for (int32_t g = 0; g < n; ++g) {
            int32_t out[4];
            kern.q4_tile_sums(tiles + size_t(g) * 4 * B, act_group(job, k, g0 + g), B, out);
            for (int32_t i = 0; i < 4; ++i) sums[i * n + g] = out[i];
          }
          combine_rows(job, acc + 4 * size_t(k), sums, 4, r0, k, g0, n);
        }
      });
}

void matmul_q4_entry(void *context, int32_t begin, int32_t end) {
  matmul_q4_range(*static_cast<const BatchJob *>(context), begin, end);
}

void parallel_matmul_q4(ComputePool &pool, int32_t blocks, BatchJob &job) {
  parallel_for(pool, blocks, matmul_q4_entry, &job);
}

// The last rows % 4 weight rows, one at a time on the calling thread.
void batched_tail_rows(const BatchJob &job) {
  const int32_t B = job.m.B;
  const QuantKernels &kern = *job.kernels;
  const int32_t rows = static_cast<int32_t>(job.m.rows);
  run_row_blocks<1>(
      job, rows - rows % 4, rows,
      [&](const int8_t *levels, int32_t, int64_t r, int32_t g0, int32_t n, float *acc) {
        int32_t sums[kBatchChunk];
        for (int32_t k = 0; k < job.K; ++k) {
          for (int32_t g = 0; g < n; ++g)
            sums[g] = kern.dot_i8(act_group(job, k, g0 + g), levels + size_t(g) * B, B);
          combine_rows(job, acc + k, sums, 1, r, k, g0, n);
        }
      });
}

// Sets up a batched product; false (y zeroed where its size is known) when the matrix
// or the batched record does not fit.
bool prepare_batch(const ComputeContext &ctx, const TensorView &W, float *y, int32_t K, int32_t G,
                   BatchJob &job) {
  if (K <= 0) return false;
  if (!describe_matrix(W, ctx.quant_block, job.m)) {
    fill_zero(y, int64_t{K} * declared_rows(W));
    return false;
  }
  const QuantMatrix &m = job.m;
  const size_t groups = size_t(K) * size_t(m.G);
  if (G != m.G || ctx.act.batch_scales.size() < groups ||
      ctx.act.batch_codes.size() < groups * m.B) {
    fill_zero(y, int64_t{K} * m.rows);
    return false;
  }
  job.weight_codes = &ctx.codes;
  job.kernels = &kernels_for(m.B);
  job.act_codes = ctx.act.batch_codes.data();
  job.act_scales = ctx.act.batch_scales.data();
  job.K = K;
  job.level_scale = level_scale_of(ctx.codes, m.width);
  job.y = y;
  return true;
}

// Activation rows up to which the fast path runs the batched products row by row.
constexpr int32_t kFewActivationRows = 16;

// A few activation rows (the beams of a decoder step): unpacking every weight row for
// a handful of products costs more than the products. The rows are laid out like
// single-row records instead and go through the fused lookup kernels: the same codes,
// levels and accumulation order, so the same bits as the unpacking path.
bool run_few_rows(const ComputeContext &ctx, const BatchJob &job) {
  const QuantMatrix &m = job.m;
  if (!cpu_feature_flag || job.kernels->isa == CpuIsa::portable || job.K > kFewActivationRows)
    return false;
  const int32_t cpb = activation_cpb(m.width);
  const size_t group_count = size_t(job.K) * m.G;
  int8_t *laid = scratch(tls_laid_codes, group_count * m.B).data();
  for (size_t g = 0; g < group_count; ++g)
    for (int32_t j = 0; j < m.B; ++j)
      laid[g * m.B + activation_position(j, m.B, cpb)] = job.act_codes[g * m.B + j];
  int8_t table[16];
  kernel_level_table(ctx.codes, m.width, table);
  RowProduct products[kFewActivationRows];
  int32_t *act_sums = scratch(tls_act_sums, group_count).data();
  activation_group_sums(job.act_codes, static_cast<int32_t>(group_count), m.B, act_sums);
  for (int32_t k = 0; k < job.K; ++k) {
    make_row_product(products[k], *job.kernels, table, job.level_scale, m.codes, m.scales, m.G, m.B,
                     m.width, m.row_bytes, laid + size_t(k) * m.G * m.B,
                     job.act_scales + size_t(k) * m.G);
    products[k].act_sums = act_sums + size_t(k) * m.G;
  }
  float *y = job.y;
  const int64_t R = m.rows;
  int64_t first_single = 0;
  if (x4_fits(m.width, m.B)) {
    const int32_t blocks = static_cast<int32_t>(R / 4);
    parallel_for(ctx.pool, blocks, [&](int32_t begin, int32_t end) {
      for (int32_t b = begin; b < end; ++b)
        for (int32_t k = 0; k < job.K; ++k) {
          float out[4];
          block_values(products[k], 4 * int64_t{b}, out);
          for (int32_t i = 0; i < 4; ++i) y[k * R + 4 * int64_t{b} + i] = out[i];
        }
    });
    first_single = 4 * int64_t{blocks};
  }
  const int32_t singles = static_cast<int32_t>(R - first_single);
  parallel_for(ctx.pool, singles, [&](int32_t begin, int32_t end) {
    for (int64_t r = first_single + begin; r < first_single + end; ++r)
      for (int32_t k = 0; k < job.K; ++k) y[k * R + r] = row_value(products[k], r);
  });
  return true;
}

// ---- Batched 4-bit products on the packed codes ----
//
// Where the set has the fused 4-bit form, each weight row's codes are looked up once
// for up to kQ4ActRows activation rows at a time, straight from the matrix: no unpacked
// copy of the weights. The activation rows are laid out once per product like
// single-row records (with their absolute values beside them) and their scales
// transposed so that one load gives a group's scales of eight rows.

thread_local std::vector<int8_t> tls_q4_act_steps;
thread_local std::vector<float> tls_q4_act_scales;

// Weight rows per job item: the activation rows of a pass stay in the first-level
// cache while this many weight rows go by.
constexpr int32_t kQ4WeightRows = 16;

struct Q4ActJob {
  const BatchJob *batch;
  int8_t *steps;         // pass 0; pass b at steps + b x pass_bytes
  int64_t pass_bytes;
  const float *scales;   // transposed: group g of row k at scales[g x scale_stride + k]
  int64_t scale_stride;
  int8_t table[16];
};

// Activation rows [begin, end) into the interleaved layout of Q4ActRows.
void lay_q4_activation_rows(const Q4ActJob &job, int32_t begin, int32_t end) {
  const QuantMatrix &m = job.batch->m;
  for (int32_t k = begin; k < end; ++k)
    job.batch->kernels->q4_lay_act_row(job.batch->act_codes + int64_t{k} * m.G * m.B, m.G, m.B,
                                       job.steps + (k / kQ4ActRows) * job.pass_bytes +
                                           128 * (k % kQ4ActRows));
}

void q4_act_rows_range(const Q4ActJob &job, int32_t begin, int32_t end) {
  const BatchJob &batch = *job.batch;
  const QuantMatrix &m = batch.m;
  const int64_t R = m.rows;
  for (int32_t b = begin; b < end; ++b) {
    const int64_t r0 = int64_t{b} * kQ4WeightRows;
    const int64_t r1 = std::min(R, r0 + kQ4WeightRows);
    for (int32_t k0 = 0; k0 < batch.K; k0 += kQ4ActRows) {
      const int32_t count = std::min(kQ4ActRows, batch.K - k0);
      const Q4ActRows rows{job.steps + (k0 / kQ4ActRows) * job.pass_bytes, job.scales + k0,
                           job.scale_stride};
      int64_t r = r0;
      // Full passes: two weight rows at a time against each half of the pass.
      if (count == kQ4ActRows)
        for (; r + 2 <= r1; r += 2)
          for (int32_t h = 0; h < 2; ++h) {
            const Q4ActRows four{rows.steps + 512 * h, rows.scales + 4 * h, rows.scale_stride};
            float out[8];
            batch.kernels->q4_rows2_acts4(m.codes + r * m.row_bytes, m.row_bytes,
                                          m.scales + r * m.G * 2, int64_t{m.G} * 2, four,
                                          job.table, batch.level_scale, m.G, m.B, out);
            for (int32_t i = 0; i < 2; ++i)
              for (int32_t k = 0; k < 4; ++k)
                batch.y[(k0 + 4 * h + k) * R + r + i] = out[4 * i + k];
          }
      for (; r < r1; ++r) {
        float out[kQ4ActRows];
        batch.kernels->q4_row_acts(m.codes + r * m.row_bytes, m.scales + r * m.G * 2, rows, count,
                                   job.table, batch.level_scale, m.G, m.B, out);
        for (int32_t i = 0; i < count; ++i) batch.y[(k0 + i) * R + r] = out[i];
      }
    }
  }
}

bool fits_q4_act_rows(const BatchJob &job) {
  return job.m.width == 4 && job.kernels->q4_row_acts != nullptr;
}

int32_t q4_weight_blocks(const QuantMatrix &m) {
  return static_cast<int32_t>((m.rows + kQ4WeightRows - 1) / kQ4WeightRows);
}

// The products of `count` matrices that all take the batched record (all fit
// fits_q4_act_rows, with the same groups): the activation rows are laid out once for
// all of them and one pool job runs the weight-row blocks of every matrix, matrix by
// matrix, so that a few short products cost one round trip rather than one each.
void run_q4_act_rows_multi(const ComputeContext &ctx, const BatchJob *jobs, int32_t count) {
  const BatchJob &first = jobs[0];
  const QuantMatrix &m = first.m;
  const int32_t K = first.K;
  const int32_t passes = (K + kQ4ActRows - 1) / kQ4ActRows;
  Q4ActJob q4{};
  q4.batch = &first;
  q4.pass_bytes = int64_t{m.G} * (m.B / 64) * kQ4ActStepBytes;
  // Room for eight scales from the last pass's first row.
  q4.scale_stride = int64_t{passes} * kQ4ActRows;
  const size_t step_bytes = size_t(passes) * size_t(q4.pass_bytes);
  float *scales = scratch(tls_q4_act_scales, size_t(q4.scale_stride) * m.G).data();
  for (int32_t g = 0; g < m.G; ++g) {
    float *row = scales + g * q4.scale_stride;
    for (int32_t k = 0; k < K; ++k) row[k] = first.act_scales[int64_t{k} * m.G + g];
    std::fill(row + K, row + q4.scale_stride, 0.0f);
  }
  q4.scales = scales;
  kernel_level_table(ctx.codes, 4, q4.table);
  // Matrix k owns the job's blocks [starts[k], starts[k + 1]).
  std::array<int32_t, kMaxBatchedMatrices + 1> starts{};
  for (int32_t k = 0; k < count; ++k) starts[k + 1] = starts[k] + q4_weight_blocks(jobs[k].m);
  const auto run_blocks = [&](const Q4ActJob &laid, int32_t begin, int32_t end) {
    for (int32_t k = 0; k < count; ++k) {
      const int32_t lo = std::max(begin, starts[k]), hi = std::min(end, starts[k + 1]);
      if (lo >= hi) continue;
      Q4ActJob own = laid;
      own.batch = &jobs[k];
      q4_act_rows_range(own, lo - starts[k], hi - starts[k]);
    }
  };
  // Every job call lays the rows out for itself: laying out is a small share of a
  // product, and the copy a thread made is in its own cache, where another core's would
  // first have to be fetched; and one pool round trip is saved.
  parallel_for(ctx.pool, starts[count], [&](int32_t begin, int32_t end) {
    Q4ActJob own = q4;
    own.steps = scratch(tls_q4_act_steps, step_bytes).data();
    lay_q4_activation_rows(own, 0, K);
    run_blocks(own, begin, end);
  });
}

bool run_q4_act_rows(const ComputeContext &ctx, const BatchJob &job) {
  if (!fits_q4_act_rows(job)) return false;
  run_q4_act_rows_multi(ctx, &job, 1);
  return true;
}

}  // namespace

void matmul_quantized_batched(const ComputeContext &ctx, const TensorView &W, float *y, int32_t K,
                              int32_t G) {
  BatchJob job;
  if (!prepare_batch(ctx, W, y, K, G, job)) return;
  if (run_q4_act_rows(ctx, job)) return;
  if (run_few_rows(ctx, job)) return;
  parallel_matmul_i8(ctx.pool, static_cast<int32_t>(job.m.rows / 4), job);
  batched_tail_rows(job);
}

void matmul_q4_batched(const ComputeContext &ctx, const TensorView &W, float *y, int32_t K,
                       int32_t G) {
  if (weight_width(W.bits) != 4) {
    matmul_quantized_batched(ctx, W, y, K, G);
    return;
  }
  BatchJob job;
  if (!prepare_batch(ctx, W, y, K, G, job)) return;
  if (run_q4_act_rows(ctx, job)) return;
  if (run_few_rows(ctx, job)) return;
  parallel_matmul_q4(ctx.pool, static_cast<int32_t>(job.m.rows / 4), job);
  batched_tail_rows(job);
}

void matmul_batched_multi(const ComputeContext &ctx, const TensorView *const *matrices,
                          float *const *outputs, int32_t count, int32_t K, int32_t G) {
  const auto one_by_one = [&] {
    for (int32_t k = 0; k < count; ++k) {
      if (cpu_feature_flag && weight_width(matrices[k]->bits) == 4)
        matmul_q4_batched(ctx, *matrices[k], outputs[k], K, G);
      else
        matmul_quantized_batched(ctx, *matrices[k], outputs[k], K, G);
    }
  };
  if (count < 2 || count > kMaxBatchedMatrices) return one_by_one();
  // When one matrix does not fit the shared form, or its record does not, every matrix
  // takes its own path, which also writes the defined output of a refused one.
  std::array<BatchJob, kMaxBatchedMatrices> jobs;
  for (int32_t k = 0; k < count; ++k)
    if (weight_width(matrices[k]->bits) != 4 ||
        !prepare_batch(ctx, *matrices[k], outputs[k], K, G, jobs[size_t(k)]) ||
        !fits_q4_act_rows(jobs[size_t(k)]))
      return one_by_one();
  run_q4_act_rows_multi(ctx, jobs.data(), count);
}

// ---- Plain int8 kernels ----

int32_t dot_i8(const int8_t *x, const int8_t *y, int64_t n) {
  return int8_kernels().dot_i8(x, y, n);
}

void dot_i8_x4(const int8_t *x, const int8_t *r0, const int8_t *r1, const int8_t *r2,
               const int8_t *r3, int64_t n, int32_t out[4]) {
  int8_kernels().dot_i8_x4(x, r0, r1, r2, r3, n, out);
}

void dot_i8_tile4x4(const int8_t *const act[4], const int8_t *const w[4], int64_t n,
                    int32_t out[4][4]) {
  int8_kernels().dot_i8_tile4x4(act, w, n, out);
}

void dot_i8_x4_aligned(const int8_t *act, const int8_t *const w[4], int64_t n, int32_t out[4]) {
  int8_kernels().dot_i8_x4_aligned(act, w, n, out);
}

}  // namespace velmor
