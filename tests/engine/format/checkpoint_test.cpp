/*
 * Builds small checkpoint images in memory, damages them one rule at a time and checks whether the
 * container parser accepts them. A writer holds a header, extra words and tensors; its fields can
 * be changed before it lays out the image, or bytes can be patched in the finished image. The
 * result goes through parse_checkpoint, and the view it fills is released again. The table covers
 * header limits and directory entries, while separate tests cover truncated files, the entry
 * count, the old format's message, the n-gram fields and the size formula that the directory
 * checks rest on.
 */
#include "engine/format/checkpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "tests/support/qelt_writer.h"

namespace velmor {
namespace {

using testing::entry_offset;
using testing::QeltWriter;
namespace field = testing::field;
namespace entry_field = testing::entry_field;

// A checkpoint with one tensor of each kind: fp16 [2, 3], f32 [13], a 4-bit [3, 200]
// quantised matrix and a blob.
QeltWriter sample_writer() {
  // The order of the add calls fixes the directory indices that the cases rely on: 0 is the fp16
  // tensor, 1 the f32 config, 2 the quantised matrix and 3 the blob. A tensor inserted before the
  // end would make the index-based edits hit the wrong entry.
  QeltWriter w;
  const uint32_t fp16_dims[] = {2, 3};
  const float fp16_values[] = {1, 2, 3, 4, 5, 6};
  w.add_fp16(fp16_dims, fp16_values);
  w.add_speech_config();
  w.add_quantized_filled(3, 200, 0);
  const uint8_t blob[] = {1, 2, 3};
  w.add_blob(blob);
  return w;
}

// The size is passed apart from the vector, so a test can present a truncated file without
// rebuilding the image. The view is released after a refused parse too, so release_checkpoint_view
// has to cope with whatever a failed parse leaves behind.
bool parses(const std::vector<uint8_t> &image, size_t size) {
  CheckpointView view;
  const bool ok = parse_checkpoint(view, image.data(), size);
  release_checkpoint_view(view);
  return ok;
}
bool parses(const std::vector<uint8_t> &image) { return parses(image, image.size()); }

TEST(CheckpointParse, SampleParsesWithEveryField) {
  // The header values set here differ from one another, so a field read from a neighbour's place
  // would show up. The mask has its highest and lowest bits set, which a read of 32 bits would
  // lose, and extra word 27 is the last of the 28.
  QeltWriter w = sample_writer();
  w.header.kv_bits = 3;
  w.header.global_layer_mask = 0x8000000000000001ull;
  w.header.ngram_orders = {2, 3, 4, 5};
  w.extra_words[27] = 0.5f;
  const std::vector<uint8_t> image = w.build();
  CheckpointView view;
  ASSERT_TRUE(parse_checkpoint(view, image.data(), image.size()));
  EXPECT_EQ(view.image, image.data());
  EXPECT_EQ(view.n_tensors, 4u);
  EXPECT_EQ(view.kv_bits, 3u);
  EXPECT_EQ(view.global_layer_mask, 0x8000000000000001ull);
  EXPECT_EQ(view.ngram_orders[3], 5u);
  EXPECT_EQ(view.quant_block, 128u);
  EXPECT_FLOAT_EQ(view.rotary_theta, 10000.0f);
  ASSERT_EQ(view.extra_words.size(), 28u);
  EXPECT_EQ(view.extra_words[27], 0.5f);
  ASSERT_EQ(view.tensors.size(), 4u);
  // Six fp16 values of two bytes give 12 bytes, and the 13 floats of the config on the next line
  // give 52.
  EXPECT_EQ(view.tensors[0].byte_size, 12u);
  EXPECT_EQ(view.tensors[1].byte_size, 52u);
  EXPECT_EQ(view.tensors[2].byte_size, 396u);  // 3 rows x 2 groups x (64 + 2)
  EXPECT_EQ(view.tensors[3].kind, kTensorBlob);
  EXPECT_EQ(view.tensors[3].data[2], 3);
  // The offset is read straight from the directory bytes and compared as a pointer: tensor data
  // points into the caller's image and is not copied, so the image must outlive the view.
  const uint64_t offset = testing::peek_u64(image, entry_offset(1) + entry_field::offset);
  EXPECT_EQ(view.tensors[1].data, image.data() + offset);
  // Release must empty both vectors, so that no pointer into the image stays reachable through the
  // view.
  release_checkpoint_view(view);
  EXPECT_TRUE(view.tensors.empty());
  EXPECT_TRUE(view.extra_words.empty());
}

// One edit of the sample and the expected verdict. edit_writer runs before the image is laid out,
// for values the writer carries into the file; edit_image patches finished bytes, for entry fields
// such as kind, rank or offset. Either may be empty, and then that step is skipped.
struct ContainerCase {
  std::string name;
  std::function<void(QeltWriter &)> edit_writer;
  std::function<void(std::vector<uint8_t> &)> edit_image;
  bool valid;
};

// GoogleTest finds this by name lookup and prints the case's name in a failure instead of a dump
// of the struct's bytes.
void PrintTo(const ContainerCase &c, std::ostream *os) { *os << c.name; }

class ContainerCases : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(ContainerCases, Parse) {
  const ContainerCase &c = GetParam();
  QeltWriter w = sample_writer();
  if (c.edit_writer) c.edit_writer(w);
  std::vector<uint8_t> image = w.build();
  // Patching comes after build because the positions and the file size that the edits use exist
  // only in the finished image.
  if (c.edit_image) c.edit_image(image);
  EXPECT_EQ(parses(image), c.valid);
}

// These wrappers give each generic lambda a concrete std::function type so that the table rows
// stay short. entry(i, f) is the byte position of field f in directory entry i.
auto header = [](auto set) { return std::function<void(QeltWriter &)>(set); };
auto bytes = [](auto set) { return std::function<void(std::vector<uint8_t> &)>(set); };
auto entry = [](size_t i, size_t f) { return entry_offset(i) + f; };

// Limits come in pairs where possible, the last accepted value beside the first refused one: 64
// and 65 layers, 8 and 9 streams, a tokenizer size of 16 and 17. Some rows change a second field
// so that another rule cannot cause the refusal: d_model 48 also raises the mixer width to 64,
// which keeps it above the model width. A head width of 272 is a multiple of 16 like the accepted
// 256, so it tests the upper bound alone. A tensor count of 2 is accepted because the remaining
// entries are simply not read.
const ContainerCase kContainerCases[] = {
    {"n_extra_words_27", header([](QeltWriter &w) { w.header.n_extra_words = 27; }), {}, false},
    {"n_extra_words_29", header([](QeltWriter &w) { w.header.n_extra_words = 29; }), {}, false},
    {"vocab_size_0", header([](QeltWriter &w) { w.header.vocab_size = 0; }), {}, false},
    {"tokenizer_size_equal_vocab", header([](QeltWriter &w) { w.header.tokenizer_size = 16; }), {}, true},
    {"tokenizer_size_above_vocab", header([](QeltWriter &w) { w.header.tokenizer_size = 17; }), {}, false},
    {"d_model_0", header([](QeltWriter &w) { w.header.d_model = 0; }), {}, false},
    {"d_model_48", header([](QeltWriter &w) { w.header.d_model = 48; w.header.mixer_width = 64; }), {}, false},
    {"n_heads_0", header([](QeltWriter &w) { w.header.n_heads = 0; }), {}, false},
    {"n_kv_heads_0", header([](QeltWriter &w) { w.header.n_kv_heads = 0; }), {}, false},
    {"heads_not_multiple_of_kv", header([](QeltWriter &w) { w.header.n_heads = 3; w.header.n_kv_heads = 2; }), {}, false},
    {"n_layers_0", header([](QeltWriter &w) { w.header.n_layers = 0; }), {}, false},
    {"n_layers_64", header([](QeltWriter &w) { w.header.n_layers = 64; }), {}, true},
    {"n_layers_65", header([](QeltWriter &w) { w.header.n_layers = 65; }), {}, false},
    {"head_dim_8", header([](QeltWriter &w) { w.header.head_dim = 8; }), {}, false},
    {"head_dim_24", header([](QeltWriter &w) { w.header.head_dim = 24; }), {}, false},
    {"head_dim_256", header([](QeltWriter &w) { w.header.head_dim = 256; }), {}, true},
    {"head_dim_272", header([](QeltWriter &w) { w.header.head_dim = 272; }), {}, false},
    {"v_head_dim_0", header([](QeltWriter &w) { w.header.v_head_dim = 0; }), {}, false},
    {"v_head_dim_272", header([](QeltWriter &w) { w.header.v_head_dim = 272; }), {}, false},
    {"mixer_width_768", header([](QeltWriter &w) { w.header.mixer_width = 768; }), {}, false},
    {"mixer_width_below_d", header([](QeltWriter &w) { w.header.d_model = 64; w.header.mixer_width = 32; }), {}, false},
    {"mixer_width_1024", header([](QeltWriter &w) { w.header.mixer_width = 1024; }), {}, true},
    {"stream_count_0", header([](QeltWriter &w) { w.header.stream_count = 0; }), {}, false},
    {"stream_count_8", header([](QeltWriter &w) { w.header.stream_count = 8; }), {}, true},
    {"stream_count_9", header([](QeltWriter &w) { w.header.stream_count = 9; }), {}, false},
    {"qkv_conv_taps_8", header([](QeltWriter &w) { w.header.qkv_conv_taps = 8; }), {}, true},
    {"qkv_conv_taps_9", header([](QeltWriter &w) { w.header.qkv_conv_taps = 9; }), {}, false},
    {"ngram_layer_count_17", header([](QeltWriter &w) { w.header.ngram_layer_count = 17; }), {}, false},
    {"ngram_order_groups_5", header([](QeltWriter &w) { w.header.ngram_order_groups = 5; }), {}, false},
    {"ngram_fields_unchecked_without_layers",
     header([](QeltWriter &w) { w.header.ngram_heads = 3; w.header.ngram_order_groups = 2; }), {}, true},
    {"max_context_0", header([](QeltWriter &w) { w.header.max_context = 0; }), {}, false},
    {"rotary_theta_0", header([](QeltWriter &w) { w.header.rotary_theta = 0.0f; }), {}, false},
    {"rotary_theta_negative", header([](QeltWriter &w) { w.header.rotary_theta = -1.0f; }), {}, false},
    {"rotary_theta_nan", header([](QeltWriter &w) { w.header.rotary_theta = std::nanf(""); }), {}, false},
    {"unknown_tag", header([](QeltWriter &w) { w.header.tag = 0x05E12A85; }), {}, false},
    // Directory entries.
    {"n_tensors_beyond_file", header([](QeltWriter &w) { w.header.n_tensors = 1000; }), {}, false},
    {"n_tensors_fewer_than_written", header([](QeltWriter &w) { w.header.n_tensors = 2; }), {}, true},
    {"kind_0", {}, bytes([](auto &im) { testing::patch_u8(im, entry(3, entry_field::kind), 0); }), false},
    {"kind_5", {}, bytes([](auto &im) { testing::patch_u8(im, entry(3, entry_field::kind), 5); }), false},
    {"fp16_odd_offset", header([](QeltWriter &w) { w.tensors[0].misalign = 1; }), {}, false},
    {"f32_offset_2_mod_4", header([](QeltWriter &w) { w.tensors[1].misalign = 2; }), {}, false},
    {"quantized_odd_offset", header([](QeltWriter &w) { w.tensors[2].misalign = 1; }), {}, false},
    {"blob_odd_offset", header([](QeltWriter &w) { w.tensors[3].misalign = 1; }), {}, true},
    {"blob_rank_1", {}, bytes([](auto &im) { testing::patch_u8(im, entry(3, entry_field::rank), 1); }), false},
    {"blob_empty_at_end_of_file",
     {}, bytes([](auto &im) {
       // An offset equal to the file size is allowed as long as no bytes are claimed there. The
       // two rows that follow move tensors with a non-zero size to the same offset, and those must
       // fail.
       testing::patch_u64(im, entry(3, entry_field::offset), im.size());
       testing::patch_u64(im, entry(3, entry_field::byte_size), 0);
     }), true},
    {"fp16_at_end_of_file",
     {}, bytes([](auto &im) { testing::patch_u64(im, entry(0, entry_field::offset), im.size()); }), false},
    {"f32_at_end_of_file",
     {}, bytes([](auto &im) { testing::patch_u64(im, entry(1, entry_field::offset), im.size()); }), false},
    {"offset_beyond_file",
     {}, bytes([](auto &im) { testing::patch_u64(im, entry(3, entry_field::offset), im.size() + 2); }), false},
    {"size_beyond_file",
     {}, bytes([](auto &im) { testing::patch_u64(im, entry(3, entry_field::byte_size), im.size()); }), false},
    {"offset_plus_size_wraps",
     {}, bytes([](auto &im) {
       // 400 plus (2^64 - 400) is exactly 2^64, which wraps to 0 in 64 bits. A bounds check that
       // adds offset and size would see 0 and accept the entry, so the size has to be compared
       // with the room left after the offset.
       testing::patch_u64(im, entry(3, entry_field::offset), 400);
       testing::patch_u64(im, entry(3, entry_field::byte_size), ~uint64_t{0} - 399);
     }), false},
    {"huge_offset_wraps",
     {}, bytes([](auto &im) {
       // Here the offset itself is near the top of the range: 2^64 - 2 plus 4 wraps to 2, which
       // looks like a position inside the file.
       testing::patch_u64(im, entry(3, entry_field::offset), ~uint64_t{0} - 1);
       testing::patch_u64(im, entry(3, entry_field::byte_size), 4);
     }), false},
    {"fp16_one_byte_short", header([](QeltWriter &w) { w.tensors[0].byte_size = 11; }), {}, false},
    {"fp16_one_byte_long", header([](QeltWriter &w) { w.tensors[0].byte_size = 13; }), {}, false},
    {"f32_one_byte_short", header([](QeltWriter &w) { w.tensors[1].byte_size = 51; }), {}, false},
    {"f32_one_byte_long", header([](QeltWriter &w) { w.tensors[1].byte_size = 53; }), {}, false},
    {"f32_rank_5", {}, bytes([](auto &im) { testing::patch_u8(im, entry(1, entry_field::rank), 5); }), false},
    {"f32_zero_dim", {}, bytes([](auto &im) { testing::patch_u32(im, entry(1, entry_field::dims), 0); }), false},
    {"quantized_one_byte_short", header([](QeltWriter &w) { w.tensors[2].byte_size = 395; }), {}, false},
    {"quantized_group_64", {}, bytes([](auto &im) { testing::patch_u32(im, entry(2, entry_field::group), 64); }), false},
    {"quantized_rank_1", {}, bytes([](auto &im) { testing::patch_u8(im, entry(2, entry_field::rank), 1); }), false},
    {"quantized_bits_6", {}, bytes([](auto &im) { testing::patch_i32(im, entry(2, entry_field::bits), 6); }), false},
    {"quantized_bits_negative", {}, bytes([](auto &im) { testing::patch_i32(im, entry(2, entry_field::bits), -4); }), false},
    {"quantized_bits_4_same_size_as_0",
     {}, bytes([](auto &im) { testing::patch_i32(im, entry(2, entry_field::bits), 4); }), true},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Checkpoint, ContainerCases, ::testing::ValuesIn(kContainerCases),
                         [](const auto &info) { return info.param.name; });

TEST(CheckpointParse, SizesAroundHeaderAndExtraWords) {
  QeltWriter w;
  // The 308 bytes are 196 of fixed header and 28 extra words of four bytes each (112).
  const std::vector<uint8_t> image = w.build();  // no tensors: exactly 308 bytes
  ASSERT_EQ(image.size(), 308u);
  EXPECT_TRUE(parses(image, 308));
  // The sizes fall on both sides of the header's end: 195 cuts the header, 196 leaves no extra
  // words, 250 stops among them and 307 lacks one byte.
  for (size_t size : {0u, 12u, 195u, 196u, 250u, 307u}) EXPECT_FALSE(parses(image, size)) << size;
}

TEST(CheckpointParse, NTensorsBoundIsTheRoomForEntries) {
  QeltWriter w = sample_writer();
  std::vector<uint8_t> image = w.build();
  // Room for (size - 308) / 44 entries; one more than that fails before any entry.
  const uint32_t room = static_cast<uint32_t>((image.size() - 308) / 44);
  // The count is patched in the built image because the limit depends on that image's own size;
  // changing the writer would not give the limit beforehand.
  testing::patch_u32(image, field::n_tensors, room + 1);
  EXPECT_FALSE(parses(image));
}

TEST(CheckpointParse, FormatV1IsReportedOncePerParse) {
  QeltWriter w;
  w.header.tag = kQeltTagV1;
  const std::vector<uint8_t> image = w.build();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(parses(image));
  // Same image, presented one byte shorter than the fixed header.
  EXPECT_FALSE(parses(image, 195));  // too short to read the tag: silent
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Comparing the whole captured text, not searching in it, shows that the full-size parse printed
  // the message once and the short one added nothing.
  EXPECT_EQ(err,
            "velmor: this is a format-v1 .qelt (tag 0x05E12A83); the engine reads format v2 "
            "(tag 0x05E12A84) - re-export the checkpoint\n");
}

TEST(CheckpointParse, NgramFieldsCheckedWithLayers) {
  // Each call starts from a fresh header with valid n-gram fields and changes at most one of them,
  // so a refusal comes from that field. These images hold no tensors, which leaves the header as
  // the thing being judged. In the table above, similar odd values are accepted because that
  // header has no n-gram layers.
  auto with = [](std::function<void(testing::QeltHeader &)> edit) {
    QeltWriter w;
    testing::set_ngram_header(w.header);
    if (edit) edit(w.header);
    return parses(w.build());
  };
  // The unedited header has to pass first; otherwise the refusals below would prove nothing.
  EXPECT_TRUE(with({}));
  EXPECT_FALSE(with([](auto &h) { h.ngram_order_groups = 0; }));
  EXPECT_FALSE(with([](auto &h) { h.ngram_rows = 0; }));
  EXPECT_FALSE(with([](auto &h) { h.ngram_heads = 0; }));
  EXPECT_FALSE(with([](auto &h) { h.ngram_heads = 3; }));
  EXPECT_FALSE(with([](auto &h) { h.ngram_row_width = 0; }));
  EXPECT_FALSE(with([](auto &h) { h.ngram_conv_taps = 0; }));
  EXPECT_FALSE(with([](auto &h) { h.ngram_conv_dilation = 0; }));
  // Slot 0 lies within the layer count, so its value is checked; slot 1 below lies past it and may
  // hold anything.
  EXPECT_FALSE(with([](auto &h) { h.ngram_layers[0] = 2; }));
  // Entries past the count are not layer indices.
  EXPECT_TRUE(with([](auto &h) { h.ngram_layers[1] = 99; }));
}

TEST(TensorByteSize, Formulas) {
  // The arrays have four slots, but only the first rank entries count; the trailing zeros must not
  // turn the element count into 0.
  const uint32_t d23[4] = {2, 3, 0, 0};
  EXPECT_EQ(tensor_byte_size(kTensorFp16, 2, d23, 0, 0), 12u);
  EXPECT_EQ(tensor_byte_size(kTensorF32, 2, d23, 0, 0), 24u);
  EXPECT_EQ(tensor_byte_size(kTensorF32, 0, d23, 0, 0), 4u);  // rank 0: one element
  const uint32_t d3x200[4] = {3, 200, 0, 0};
  // Three rows of 200 columns in groups of 128 need 3 x 2 = 6 groups, the last one in each row
  // being padded. A group takes 128 x bits / 8 bytes plus 2: 18 for one bit, 34 for two, 50 for
  // three and 66 for four, so one bit gives 6 x 18 = 108. Code 0 has the size of 4, and code 5 the
  // size of 2.
  struct {
    int32_t bits;
    uint64_t size;
  } widths[] = {{0, 396}, {4, 396}, {1, 108}, {2, 204}, {3, 300}, {5, 204}, {6, kInvalidTensorSize}};
  for (const auto &c : widths)
    EXPECT_EQ(tensor_byte_size(kTensorQuantized, 2, d3x200, 128, c.bits), c.size) << c.bits;
  // A group size of zero would otherwise divide by zero when the groups per row are counted.
  EXPECT_EQ(tensor_byte_size(kTensorQuantized, 2, d3x200, 0, 0), kInvalidTensorSize);
  // A blob's size cannot be derived from dimensions, so the formula has no answer for it.
  EXPECT_EQ(tensor_byte_size(kTensorBlob, 0, d23, 0, 0), kInvalidTensorSize);
  // Element counts that would overflow.
  const uint32_t huge[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
  EXPECT_EQ(tensor_byte_size(kTensorFp16, 3, huge, 0, 0), kInvalidTensorSize);
  const uint32_t edge[4] = {0x40000000u, 0xFFFFFFFFu, 0, 0};  // 2^30 x (2^32 - 1) < 2^62
  // The byte count is 2^64 - 2^32, just within 64 bits, so the overflow check must not refuse it.
  EXPECT_EQ(tensor_byte_size(kTensorF32, 2, edge, 0, 0), uint64_t{0x40000000u} * 0xFFFFFFFFu * 4);
  // Each row rounds up to 2^25 groups. Times 2^32 - 1 rows and 66 bytes, this passes 2^63 but
  // still fits an unsigned 64-bit value.
  EXPECT_EQ(tensor_byte_size(kTensorQuantized, 2, huge, 128, 0),
            uint64_t{0xFFFFFFFFu} * ((uint64_t{0xFFFFFFFFu} + 127) / 128) * 66);
}

}  // namespace
}  // namespace velmor
