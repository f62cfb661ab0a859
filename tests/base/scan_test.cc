// Every vector kernel against its scalar version, on every length and every
// position of a byte that matters, with bytes that must not be looked at
// placed right past the end. The scalar versions are checked against the
// byte classes they are defined by.

#include "internal/base/scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace linetally::scan {
namespace {

// Builds one Kernels record of scalar functions as the reference and one record for each vector
// level the processor reports, then checks, in each test, that every vector record returns what
// the reference returns on the same bytes. Buffers carry padding past the logical end so that an
// over-read changes the answer and shows. The last test changes the process-wide level limit
// through LimitForTesting, so the functions chosen afterwards by Use and DoubleQuotes follow the
// last limit it set.
constexpr size_t kMaxLength = 80;
constexpr size_t kPadding = 80;  // past the end: room for the 16- and 64-byte reads

// One version of every kernel.
struct Kernels {
  const char* name;
  // The two searches return a pointer to the first byte that matches, or the end pointer when none
  // does, so the tests can compare pointers directly.
  std::function<const char*(const char*, const char*)> find_json_special;
  std::function<const char*(const char*, const char*, char, char)> find_quoted_pair;
  std::function<BlockMasks(const char*)> classify_block;
  std::function<unsigned(const char*)> quote_mask16;
  std::function<char*(const char*, size_t, char*)> double_quotes;
};

Kernels scalarKernels() {
  return {"scalar", scalar::FindJsonSpecial, scalar::FindQuotedPairOrBackslash, scalar::ClassifyBlock,
          scalar::QuoteMask16, scalar::DoubleQuotes};
}

// The vector versions this processor can run.
std::vector<Kernels> vectorVersions() {
  std::vector<Kernels> versions;
#if defined(LINETALLY_SCAN_X86)
  // No sse2 quote doubler is listed, so the sse2 record keeps the scalar one; each later record
  // copies it and replaces a single function, so a failure names the one kernel that differs.
  Kernels sse = {"sse2", sse2::FindJsonSpecial, sse2::FindQuotedPairOrBackslash, sse2::ClassifyBlock,
                 sse2::QuoteMask16, scalar::DoubleQuotes};
  versions.push_back(sse);
  if (CpuLevel() >= Level::kSsse3) {
    Kernels k = sse;
    k.name = "ssse3";
    k.double_quotes = ssse3::DoubleQuotes;
    versions.push_back(k);
  }
  if (CpuLevel() >= Level::kAvx2) {
    Kernels k = sse;
    k.name = "avx2";
    k.classify_block = avx2::ClassifyBlock;
    versions.push_back(k);
  }
#endif
  return versions;
}

// A buffer of `length` bytes of `fill` followed by kPadding bytes of
// `after`, so that a kernel that looks past the end sees them.
std::string buffer(size_t length, char fill, char after) {
  std::string b(length, fill);
  b.append(kPadding, after);
  return b;
}

const char kSpecial[] = {'"', '\\', '\x00', '\x01', '\x1f', '\x80', '\xc3', '\xff', '<', '>', '&'};
const char kOrdinary[] = {'a', ' ', '~', '\x7f', ':', ',', '/', '}', 'i', 'd'};

TEST(ScanTest, ScalarVersionsFollowTheByteClasses) {
  for (int c = 0; c < 256; ++c) {
    const std::string one(1, static_cast<char>(c));
    // Here c runs from 0 to 255, so bytes 0x80 and up count as special by value, not through a
    // signed char.
    const bool special = c == '"' || c == '\\' || c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&';
    EXPECT_EQ(scalar::FindJsonSpecial(one.data(), one.data() + 1), one.data() + (special ? 0 : 1)) << c;
    const BlockMasks m = scalar::ClassifyBlock((one + std::string(63, 'a')).data());
    // The byte sits at position 0 of the 64-byte block, so a set bit reads as 1u; a quote is
    // special but shows only in the quotes mask, never in unplain.
    EXPECT_EQ(m.unplain, special && c != '"' ? 1u : 0u) << c;
    EXPECT_EQ(m.quotes, c == '"' ? 1u : 0u) << c;
    EXPECT_EQ(m.colons, c == ':' ? 1u : 0u) << c;
    EXPECT_EQ(m.separators, c == ':' || c == ',' ? 1u : 0u) << c;
  }
  // Each entry pairs a text with the index the match should be found at, or -1 for the end: a
  // quoted i-d in any case, or a backslash; in ""id" the match is the second quote, while "idx"
  // and "i" lack a closing quote right after the pair.
  const std::pair<std::string_view, int> names[] = {
      {R"(x"id"y)", 1}, {R"("ID")", 0}, {R"("Id")", 0}, {R"("iD")", 0}, {R"("idx")", -1}, {R"("i")", -1},
      {R"(x"id)", -1},  {R"(a\b)", 1},   {R"(""id")", 1}, {R"("ib")", -1},
  };
  for (const auto& [text, at] : names) {
    const char* end = text.data() + text.size();
    EXPECT_EQ(scalar::FindQuotedPairOrBackslash(text.data(), end, 'i', 'd'), at < 0 ? end : text.data() + at) << text;
  }
  char out[16] = {};
  // DoubleQuotes returns one past the last byte written: the 3 input bytes become 4.
  EXPECT_EQ(std::string(out, scalar::DoubleQuotes("a\"b", 3, out)), "a\"\"b");
}

TEST(ScanTest, SearchesAgreeAtEveryLengthAndPosition) {
  const Kernels reference = scalarKernels();
  for (const Kernels& k : vectorVersions()) {
    for (size_t length = 0; length <= kMaxLength; ++length) {
      // A special byte, or a name, right past the end never counts.
      for (char after : {'"', '\\', '<', 'i'}) {
        std::string b = buffer(length, 'a', after);
        const char* begin = b.data();
        const char* end = b.data() + length;
        ASSERT_EQ(k.find_json_special(begin, end), end) << k.name << " length " << length;
        ASSERT_EQ(k.find_quoted_pair(begin, end, 'i', 'd'), end) << k.name << " length " << length;
        for (size_t pos = 0; pos < length; ++pos) {
          for (char c : kSpecial) {
            b[pos] = c;
            ASSERT_EQ(k.find_json_special(begin, end), begin + pos)
                << k.name << " length " << length << " byte " << int(c) << " at " << pos;
          }
          for (char c : kOrdinary) {
            b[pos] = c;
            ASSERT_EQ(k.find_json_special(begin, end), end) << k.name << " byte " << int(c) << " at " << pos;
          }
          // Restoring the filler keeps exactly one chosen byte in the buffer for the next
          // position.
          b[pos] = 'a';
        }
        // A name "id" in either case, or a backslash, at every place, cut
        // by the end at every byte.
        for (size_t pos = 0; pos < length; ++pos) {
          for (std::string_view name : {"\"id\"", "\"Id\"", "\"iD\"", "\"ID\"", "\\", "\"ix\"", "\"i\""}) {
            std::string n = buffer(length, 'a', after);
            // A name may run past length into the padding; for example, with length 3 and pos 1,
            // only the opening quote and the i of a quoted "id" fall inside.
            for (size_t i = 0; i < name.size() && pos + i < n.size(); ++i) n[pos + i] = name[i];
            const char* nb = n.data();
            const char* ne = n.data() + length;
            ASSERT_EQ(k.find_quoted_pair(nb, ne, 'i', 'd'), reference.find_quoted_pair(nb, ne, 'i', 'd'))
                << k.name << " length " << length << " name " << name << " at " << pos;
            // A backslash is one byte and always inside, so it always counts; a four-byte name
            // counts only when its x-less form fits whole before the end, and the three-byte
            // quoted "i" never does.
            const bool whole = name == "\\" || (name.size() == 4 && name[2] != 'x' && pos + 4 <= length);
            ASSERT_EQ(reference.find_quoted_pair(nb, ne, 'i', 'd'), whole ? nb + pos : ne)
                << "length " << length << " name " << name << " at " << pos;
          }
        }
      }
    }
  }
}

TEST(ScanTest, BlockMasksAgreeForEveryPositionAndRandomBlocks) {
  const Kernels reference = scalarKernels();
  auto same = [](const BlockMasks& a, const BlockMasks& b) {
    return a.quotes == b.quotes && a.colons == b.colons && a.separators == b.separators &&
           a.unplain == b.unplain;
  };
  const char special[] = {'"', ':', ',', '\\', '\x01', '\x7f', '\x80', '\xff', 'a', '<', '&'};
  for (const Kernels& k : vectorVersions()) {
    for (size_t pos = 0; pos < 64; ++pos) {
      for (char c : special) {
        // The block is exactly 64 bytes followed by quotes, which would set quote bits if a kernel
        // read past it.
        std::string b = buffer(64, 'a', '"');
        b[pos] = c;
        ASSERT_TRUE(same(k.classify_block(b.data()), reference.classify_block(b.data())))
            << k.name << " byte " << int(c) << " at " << pos;
        // QuoteMask16 looks at 16 bytes only, so positions beyond them are not tried.
        if (pos < 16) {
          ASSERT_EQ(k.quote_mask16(b.data()), reference.quote_mask16(b.data()))
              << k.name << " byte " << int(c) << " at " << pos;
        }
      }
    }
    // A fixed seed makes the 2000 random blocks the same on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
      std::string b(64, 'a');
      for (char& c : b) c = special[rng() % sizeof(special)];
      ASSERT_TRUE(same(k.classify_block(b.data()), reference.classify_block(b.data())))
          << k.name << " round " << round;
      // An offset of at most 47 keeps the 16-byte read inside the 64-byte string: 47 + 16 = 63.
      ASSERT_EQ(k.quote_mask16(b.data() + round % 48), reference.quote_mask16(b.data() + round % 48));
    }
  }
}

TEST(ScanTest, QuoteDoublingAgreesAtEveryLengthAndQuotePattern) {
  const Kernels reference = scalarKernels();
  for (const Kernels& k : vectorVersions()) {
    for (size_t length = 0; length <= 40; ++length) {
      for (unsigned pattern = 0; pattern < 64; ++pattern) {
        std::string src(length, 'a');
        for (size_t i = 0; i < length; ++i) {
          // The six low bits of the pattern mark, cyclically, which positions hold a quote; the
          // other positions get varied letters, so a misplaced byte changes the output.
          if (pattern == 63 || ((pattern >> (i % 6)) & 1) != 0) src[i] = '"';
          else src[i] = static_cast<char>('a' + i % 26);
        }
        // Doubling every byte needs 2 * length; the 16 extra bytes leave room for a vector store
        // that runs past the last written byte.
        std::string want_buf(2 * length + 16, '\0');
        std::string got_buf(2 * length + 16, '\0');
        char* want_end = reference.double_quotes(src.data(), length, want_buf.data());
        char* got_end = k.double_quotes(src.data(), length, got_buf.data());
        const std::string want(want_buf.data(), want_end);
        const std::string got(got_buf.data(), got_end);
        ASSERT_EQ(got, want) << k.name << " field " << src;
        std::string expected;
        for (char c : src) expected += c == '"' ? std::string("\"\"") : std::string(1, c);
        ASSERT_EQ(want, expected);
      }
    }
  }
}

TEST(ScanTest, TheLimitChoosesTheOptionalVersions) {
  const std::string src = std::string(20, 'a') + "\"\"" + std::string(20, 'b');
  const std::string want = std::string(20, 'a') + "\"\"\"\"" + std::string(20, 'b');
  for (Level limit : {Level::kScalar, Level::kSsse3, Level::kAvx2}) {
    LimitForTesting(limit);
    // Use grants a level only when both the limit and the processor allow it, while the output
    // stays the same at every limit.
    EXPECT_EQ(Use(Level::kSsse3), limit >= Level::kSsse3 && CpuLevel() >= Level::kSsse3);
    EXPECT_EQ(Use(Level::kAvx2), limit >= Level::kAvx2 && CpuLevel() >= Level::kAvx2);
    std::string out(2 * src.size() + 16, '\0');
    EXPECT_EQ(std::string(out.data(), DoubleQuotes(src.data(), src.size(), out.data())), want);
  }
  // The loop leaves the limit at kAvx2, so here sse2 use depends on the processor alone.
  EXPECT_EQ(Use(Level::kSse2), CpuLevel() >= Level::kSse2);
}

}  // namespace
}  // namespace linetally::scan
