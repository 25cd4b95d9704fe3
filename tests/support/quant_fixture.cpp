/*
 * Builds a model with filled level tables and random group-quantised matrices, then computes with
 * plain scalar loops what a product over them gives. A tensor's buffer holds the packed codes of
 * its groups in row order, followed by one fp16 scale per group, and the writer and the reference
 * readers both derive their offsets from that layout. Floats go through reference_quantize, whose
 * codes and scales reference_product combines with the matrix group by group. ScopedKernelPath
 * changes the global kernel selection, so nested scopes must end in reverse order of their
 * creation.
 */
#include "tests/support/quant_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "engine/compute/compute_pool.h"
#include "tests/support/qelt_writer.h"

namespace velmor::testing {

namespace {

// Zero bits uses the 4-bit layout, so size, table and code lookups go through this first.
int32_t width_of(int32_t bits) { return bits == 0 ? 4 : bits; }

int32_t table_row(int32_t width) {
  switch (width) {
    case 2:
      return 0;
    case 3:
      return 1;
    case 4:
      return 2;
    case 5:
      return 3;
    default:
      return 4;
  }
}

// Width 5 packs ternary values in 2-bit fields, so it takes as much room as width 2: with B = 128
// that is 32 bytes, against 48 for width 3 and 64 for width 4.
uint32_t bytes_per_group(int32_t width, uint32_t B) { return width == 5 ? B / 4 : width * B / 8; }

// Scales the levels so the largest magnitude lands on 127 and keeps the factor that undoes it. For
// the default 2-bit levels m is 0.075, so -0.0225 becomes lround(-38.1) = -38. Entries past count
// stay zero.
void fill_table(EngineModel &model, int32_t row, const float *levels, int32_t count) {
  float m = 0.0f;
  for (int32_t i = 0; i < count; ++i) m = std::max(m, std::fabs(levels[i]));
  const float s = m > 0.0f ? m * (1.0f / 127.0f) : 1.0f;
  for (int32_t i = 0; i < 16; ++i) model.codebook_i8[row][i] = 0;
  for (int32_t i = 0; i < count; ++i)
    model.codebook_i8[row][i] = static_cast<int8_t>(std::lround(levels[i] * (1.0f / s)));
  model.codebook_scale[row] = s;
}

}  // namespace

std::array<float, 28> default_levels() {
  std::array<float, 28> c{};
  const float two[4] = {-1.5f, -0.45f, 0.45f, 1.5f};
  for (int i = 0; i < 4; ++i) c[i] = two[i] * 0.05f;
  for (int i = 0; i < 8; ++i) c[4 + i] = (-3.5f + i) * 0.02f + (i == 5 ? 0.003f : 0.0f);
  for (int i = 0; i < 16; ++i) c[12 + i] = (-7.5f + i) * 0.011f * (i % 3 == 0 ? 1.07f : 1.0f);
  return c;
}

void fill_code_tables(EngineModel &model, const std::array<float, 28> &c, uint32_t B) {
  const float t = 1.2240064f / std::sqrt(static_cast<float>(B));
  const float b = 0.7978845f / std::sqrt(static_cast<float>(B));
  model.weight_codebooks.assign(c.begin(), c.end());
  for (float v : {-t, 0.0f, t, -b, b}) model.weight_codebooks.push_back(v);
  // Start of each width's levels in weight_codebooks: 4, 8 and 16 entries from the levels, then
  // three ternary and two 1-bit values, 33 in all.
  const uint64_t offsets[5] = {0, 4, 12, 28, 31};
  std::memcpy(model.codebook_offset, offsets, sizeof offsets);
  fill_table(model, 0, c.data(), 4);
  fill_table(model, 1, c.data() + 4, 8);
  fill_table(model, 2, c.data() + 12, 16);
  std::memset(model.codebook_i8[3], 0, 16);
  // Stored in level order (-t, 0, +t) rather than by packed field, which is why reference_level
  // translates the fields itself.
  model.codebook_i8[3][0] = -127;
  model.codebook_i8[3][2] = 127;
  model.codebook_scale[3] = t * (1.0f / 127.0f);
  std::memset(model.codebook_i8[4], 0, 16);
  model.codebook_i8[4][0] = -127;
  model.codebook_i8[4][1] = 127;
  model.codebook_scale[4] = b * (1.0f / 127.0f);
}

std::unique_ptr<EngineModel> make_quant_model(int32_t threads, uint32_t B,
                                              const std::array<float, 28> *levels) {
  auto model = std::make_unique<EngineModel>();
  model->quant_block = B;
  fill_code_tables(*model, levels ? *levels : default_levels(), B);
  start_compute_pool(model->pool, threads);
  return model;
}

std::unique_ptr<QuantTensor> make_quant_tensor(uint32_t rows, uint32_t cols, int32_t bits,
                                               uint32_t seed, uint32_t B) {
  auto t = std::make_unique<QuantTensor>();
  const int32_t w = width_of(bits);
  // Rounds up, so 130 columns with B = 128 take two groups and the second is stored in full.
  const uint32_t G = (cols + B - 1) / B;
  const uint64_t code_bytes = uint64_t{rows} * G * bytes_per_group(w, B);
  t->bytes.resize(code_bytes + uint64_t{rows} * G * 2);
  std::mt19937 rng(seed);
  for (uint64_t i = 0; i < code_bytes; ++i) {
    uint8_t byte = static_cast<uint8_t>(rng());
    if (w == 5) {
      // Field 2 is not a ternary code; map it to 3 (-1).
      for (int f = 0; f < 4; ++f)
        if (((byte >> (2 * f)) & 3) == 2) byte |= uint8_t(1u << (2 * f));
    }
    t->bytes[i] = byte;
  }
  std::uniform_real_distribution<float> scale(0.25f, 2.0f);
  for (uint64_t i = 0; i < uint64_t{rows} * G; ++i) {
    const uint16_t h = float_to_half(scale(rng));
    std::memcpy(t->bytes.data() + code_bytes + 2 * i, &h, 2);
  }
  t->view.kind = kTensorQuantized;
  t->view.rank = 2;
  t->view.dims[0] = rows;
  t->view.dims[1] = cols;
  t->view.group = B;
  t->view.bits = bits;
  // The view points into bytes, so resizing that vector afterwards could leave it dangling.
  t->view.data = t->bytes.data();
  t->view.byte_size = t->bytes.size();
  return t;
}

std::vector<float> random_floats(size_t n, uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float &x : v) x = d(rng);
  return v;
}

bool isa_supported(CpuIsa isa) {
#if defined(__x86_64__)
  // detect_cpu_isa() already checked the register state the sets need. AVX-VNNI is a
  // feature of its own (cpuid leaf 7, sub-leaf 1, eax bit 4): a processor with the
  // AVX-512 form may lack it.
  const CpuIsa best = detect_cpu_isa();
  switch (isa) {
    case CpuIsa::portable:
      return true;
    case CpuIsa::avx2:
      return best != CpuIsa::portable;
    case CpuIsa::avx_vnni: {
      unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
      if (best == CpuIsa::portable || !__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx))
        return false;
      return (eax & (1u << 4)) != 0;
    }
    case CpuIsa::avx512_vnni:
      return best == CpuIsa::avx512_vnni;
    default:
      return false;
  }
#else
  return isa == CpuIsa::portable;
#endif
}

std::vector<KernelPath> available_kernel_paths() {
  std::vector<KernelPath> paths = {{"portable", false, CpuIsa::portable}};
  const KernelPath fast[] = {{"avx2", true, CpuIsa::avx2},
                             {"avx_vnni", true, CpuIsa::avx_vnni},
                             {"avx512_vnni", true, CpuIsa::avx512_vnni}};
  for (const KernelPath &p : fast)
    if (isa_supported(p.isa)) paths.push_back(p);
  return paths;
}

// Both globals are saved before either setter runs. The portable path only clears the flag and
// does not set an instruction set.
ScopedKernelPath::ScopedKernelPath(const KernelPath &path)
    : saved_flag_(cpu_feature_flag), saved_isa_(cpu_isa) {
  if (path.fast) {
    set_cpu_feature_flag(true);
    set_cpu_isa(path.isa);
  } else {
    set_cpu_feature_flag(false);
  }
}

ScopedKernelPath::~ScopedKernelPath() {
  cpu_feature_flag = saved_flag_;
  cpu_isa = saved_isa_;
}

// Runs butterflies in place; the length must be a power of two or v[j + h] runs past the end. {1,
// 2, 3, 4} becomes {3, -1, 7, -1} and then {10, -2, -4, 0}.
void reference_fwht(std::span<float> v) {
  for (size_t h = 1; h < v.size(); h *= 2)
    for (size_t i = 0; i < v.size(); i += 2 * h)
      for (size_t j = i; j < i + h; ++j) {
        const float a = v[j], b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
}

ReferenceRow reference_quantize(const float *x, int32_t n, int32_t B) {
  const int32_t G = (n + B - 1) / B;
  ReferenceRow out;
  out.codes.resize(size_t(G) * B);
  out.scales.resize(G);
  std::vector<float> v(B);
  for (int32_t g = 0; g < G; ++g) {
    // A short last group is padded with zeros before the transform, which then spreads its values
    // over all B positions.
    for (int32_t j = 0; j < B; ++j) v[j] = g * B + j < n ? x[g * B + j] : 0.0f;
    reference_fwht(v);
    float m = 0.0f;
    for (float &e : v) {
      e *= 1.0f / std::sqrt(static_cast<float>(B));
      m = std::max(m, std::fabs(e));
    }
    // One step is 1/127 of the group's peak, so the peak maps to 127 in magnitude. A zero group
    // takes scale 1 and yields zero codes.
    const float s = m > 0.0f ? m * 0.007874016f : 1.0f;
    const float inv = 1.0f / s;
    for (int32_t j = 0; j < B; ++j) {
      const float q = std::round(v[j] * inv);
      out.codes[size_t(g) * B + j] = static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f));
    }
    out.scales[g] = s;
  }
  return out;
}

uint32_t reference_code(const uint8_t *group, int32_t j, int32_t width) {
  switch (width) {
    case 1:
      return (group[j / 8] >> (j % 8)) & 1;
    case 2:
    case 5:
      return (group[j / 4] >> (2 * (j % 4))) & 3;
    case 3: {
      uint32_t code = 0;
      for (int32_t b = 0; b < 3; ++b) {
        // Codes may straddle bytes: for j = 2 the bits are 6, 7 and 8, so the top bit comes from
        // the next byte.
        const int32_t bit = 3 * j + b;
        code |= ((group[bit / 8] >> (bit % 8)) & 1u) << b;
      }
      return code;
    }
    default:
      return j % 2 == 0 ? group[j / 2] & 15 : group[j / 2] >> 4;
  }
}

int8_t reference_level(const EngineModel &model, int32_t width, uint32_t code) {
  if (width == 5)
    return code == 1 ? model.codebook_i8[3][2] : code == 3 ? model.codebook_i8[3][0] : 0;
  return model.codebook_i8[table_row(width)][code];
}

int32_t reference_group_sum(const EngineModel &model, const TensorView &w, uint32_t r, int32_t g,
                            const int8_t *act_group) {
  const int32_t width = width_of(w.bits);
  const uint32_t B = w.group;
  const uint32_t G = (w.dims[1] + B - 1) / B;
  const uint8_t *group = w.data + (uint64_t{r} * G + g) * bytes_per_group(width, B);
  int32_t sum = 0;
  // Padding columns are included, since after the transform they carry part of the sum. With
  // levels and codes within 127 in magnitude, 128 products stay below 2.1 million and fit int32.
  for (uint32_t j = 0; j < B; ++j)
    sum += reference_level(model, width, reference_code(group, j, width)) * act_group[j];
  return sum;
}

void reference_product(const EngineModel &model, const TensorView &w, const ReferenceRow &act,
                       std::vector<double> &y, std::vector<double> &bound) {
  const int32_t width = width_of(w.bits);
  const uint32_t B = w.group, rows = w.dims[0];
  const uint32_t G = (w.dims[1] + B - 1) / B;
  // The scales begin after the codes of the whole matrix, not after each row.
  const uint8_t *scales = w.data + uint64_t{rows} * G * bytes_per_group(width, B);
  const double L = model.codebook_scale[table_row(width)];
  y.assign(rows, 0.0);
  bound.assign(rows, 0.0);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t g = 0; g < G; ++g) {
      uint16_t h;
      std::memcpy(&h, scales + 2 * (uint64_t{r} * G + g), 2);
      const double term = double(half_to_float(h)) * act.scales[g] * L *
                          reference_group_sum(model, w, r, g, act.codes.data() + size_t(g) * B);
      y[r] += term;
      bound[r] += std::fabs(term);
    }
}

}  // namespace velmor::testing
