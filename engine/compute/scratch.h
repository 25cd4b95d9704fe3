// Per-thread scratch vectors of the kernels. Each lives from its first use on a
// thread until that thread exits; every use resizes it to what it needs, so its
// capacity only grows and steady-state calls do not allocate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmor {

inline thread_local std::vector<float> tls_stream_flat;
inline thread_local std::vector<float> tls_norm_row;
inline thread_local std::vector<float> tls_ffn_out;
inline thread_local std::vector<float> tls_mixer_in;
inline thread_local std::vector<float> tls_mixer_mid;
inline thread_local std::vector<float> tls_mixer_gate;
inline thread_local std::vector<float> tls_mixer_tmp;
inline thread_local std::vector<int32_t> tls_key_index;
inline thread_local std::vector<int8_t> tls_attn_query;
inline thread_local std::vector<float> tls_attn_acc;
inline thread_local std::vector<float> tls_attn_out;
inline thread_local std::vector<float> tls_block_scores;
inline thread_local std::vector<float> tls_block_probs;
inline thread_local std::vector<int32_t> tls_block_index;
inline thread_local std::vector<int8_t> tls_block_digits;
inline thread_local std::vector<float> tls_lowbit_scores;
inline thread_local std::vector<float> tls_stream_coeffs;
inline thread_local std::vector<float> tls_stream_mean;
inline thread_local std::vector<float> tls_memory_key;
inline thread_local std::vector<float> tls_memory_query;
inline thread_local std::vector<int8_t> tls_batch_levels;
inline thread_local std::vector<int8_t> tls_batch_tiles;
inline thread_local std::vector<float> tls_batch_acc;
inline thread_local std::vector<int8_t> tls_laid_codes;
inline thread_local std::vector<int32_t> tls_act_sums;

// Resizes a scratch vector for one use and returns exactly that many elements.
template <class T>
std::span<T> scratch(std::vector<T> &v, size_t count) {
  v.resize(count);
  return {v.data(), count};
}

}  // namespace velmor
