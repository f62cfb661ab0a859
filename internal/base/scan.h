// The byte scanners of the hot paths (reading event lines when counting,
// seeding and downloading, writing JSON and CSV downloads), in one place:
// each kernel has a plain scalar version, which every processor runs, and
// on x86-64 vector versions (SSE2, which every x86-64 has, and SSSE3 or
// AVX2 where the CPU probe finds them). The functions at the end pick the best version
// this processor allows. The kernels are inline because they run once per
// string of a line; the vector ones are the only code of the program that
// uses intrinsics.
//
// Pure functions; thread-safe. LimitForTesting changes the choice for the
// whole process.

#ifndef LINETALLY_INTERNAL_BASE_SCAN_H_
#define LINETALLY_INTERNAL_BASE_SCAN_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) || defined(_M_X64)
#define LINETALLY_SCAN_X86 1
#include <immintrin.h>
#endif

namespace linetally::scan {

// ---- Kinds of bytes ----
//
// "Special" bytes of a JSON string as the project writes it: the quote, the
// backslash, a control character, a byte outside ASCII and '<', '>', '&'.
// Every other byte stands for itself, and a string without special bytes
// ends at its next quote.

inline bool IsJsonSpecialByte(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&';
}

// Bit masks of 64 bytes: bit i stands for byte i.
struct BlockMasks {
  uint64_t quotes = 0;
  uint64_t colons = 0;
  uint64_t separators = 0;  // ':' or ','
  uint64_t unplain = 0;     // special bytes other than the quote
};

// ---- Scalar versions: the reference, and what processors without the
// vector instructions run ----

namespace scalar {

// The first special byte in [p, end); `end` when there is none.
inline const char* FindJsonSpecial(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (IsJsonSpecialByte(static_cast<unsigned char>(*p))) return p;
  }
  return end;
}

// The first byte in [p, end) that is a backslash or the opening quote of a
// quoted two-letter name that is `a` then `b` (lower-case ASCII letters) in
// either case, closing quote before `end`: "id", "ID", "iD" for 'i', 'd'.
// `end` when there is none.
inline const char* FindQuotedPairOrBackslash(const char* p, const char* end, char a, char b) {
  for (; p < end; ++p) {
    if (*p == '\\') return p;
    if (*p == '"' && end - p >= 4 && (p[1] | 0x20) == a && (p[2] | 0x20) == b && p[3] == '"') return p;
  }
  return end;
}

// The masks of the 64 bytes at `p`.
inline BlockMasks ClassifyBlock(const char* p) {
  BlockMasks m;
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const uint64_t bit = uint64_t{1} << i;
    if (c == '"') m.quotes |= bit;
    if (c == ':') m.colons |= bit;
    if (c == ':' || c == ',') m.separators |= bit;
    if (c != '"' && IsJsonSpecialByte(c)) m.unplain |= bit;
  }
  return m;
}

// Bit i set when byte i of the 16 at `p` is a quote.
inline unsigned QuoteMask16(const char* p) {
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) mask |= (p[i] == '"' ? 1u : 0u) << i;
  return mask;
}

// Writes the `n` bytes at `src` to `dst` with each quote doubled; returns
// the end of what was written. May write one byte past that end.
inline char* DoubleQuotes(const char* src, size_t n, char* dst) {
  for (size_t i = 0; i < n; ++i) {
    // A quote is written twice: the second copy is kept only after a quote.
    dst[0] = src[i];
    dst[1] = '"';
    dst += 1 + (src[i] == '"');
  }
  return dst;
}

}  // namespace scalar

#if defined(LINETALLY_SCAN_X86)

// ---- SSE2: 16 bytes at a time ----

namespace sse2 {

inline __m128i Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline unsigned Mask(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }

// Marks (0xFF) the special bytes of `v` other than the quote. Bytes from
// 0x80 up are negative as signed chars, so one signed comparison finds them
// together with the control characters.
inline __m128i UnplainBytes(__m128i v) {
  __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  return _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
}

// Marks (0xFF) the special bytes of `v`.
inline __m128i SpecialBytes(__m128i v) {
  return _mm_or_si128(UnplainBytes(v), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
}

// Never reads at or past `end`.
inline const char* FindJsonSpecial(const char* p, const char* end) {
  for (; end - p >= 16; p += 16) {
    const unsigned special = Mask(SpecialBytes(Load(p)));
    if (special != 0) return p + __builtin_ctz(special);
  }
  return scalar::FindJsonSpecial(p, end);
}

// Never reads at or past `end`: the bytes at p+1, p+2 and p+3 are loaded
// as vectors of their own, so the last 18 bytes go to the scalar version.
inline const char* FindQuotedPairOrBackslash(const char* p, const char* end, char a, char b) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i lower = _mm_set1_epi8(0x20);
  for (; end - p >= 19; p += 16) {
    const __m128i v0 = Load(p);
    const __m128i pair = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(v0, quote), _mm_cmpeq_epi8(_mm_or_si128(Load(p + 1), lower), _mm_set1_epi8(a))),
        _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(Load(p + 2), lower), _mm_set1_epi8(b)),
                      _mm_cmpeq_epi8(Load(p + 3), quote)));
    const unsigned hits = Mask(_mm_or_si128(pair, _mm_cmpeq_epi8(v0, _mm_set1_epi8('\\'))));
    if (hits != 0) return p + __builtin_ctz(hits);
  }
  return scalar::FindQuotedPairOrBackslash(p, end, a, b);
}

inline BlockMasks ClassifyBlock(const char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i comma = _mm_set1_epi8(',');
  BlockMasks m;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = Load(p + 16 * i);
    const __m128i is_colon = _mm_cmpeq_epi8(v, colon);
    const int shift = 16 * i;
    auto bits = [shift](__m128i x) { return static_cast<uint64_t>(Mask(x)) << shift; };
    m.quotes |= bits(_mm_cmpeq_epi8(v, quote));
    m.colons |= bits(is_colon);
    m.separators |= bits(_mm_or_si128(is_colon, _mm_cmpeq_epi8(v, comma)));
    m.unplain |= bits(UnplainBytes(v));
  }
  return m;
}

inline unsigned QuoteMask16(const char* p) { return Mask(_mm_cmpeq_epi8(Load(p), _mm_set1_epi8('"'))); }

}  // namespace sse2

// ---- SSSE3: quote doubling by byte shuffles ----

namespace ssse3 {

// For each pattern of quotes among 8 bytes: the shuffle control that copies
// each byte and each quote twice, and how many bytes that writes.
struct ShuffleTable {
  alignas(16) unsigned char control[256][16];
  unsigned char length[256];
};

constexpr ShuffleTable MakeShuffleTable() {
  ShuffleTable table{};
  for (int quotes = 0; quotes < 256; ++quotes) {
    int j = 0;
    for (int i = 0; i < 8; ++i) {
      table.control[quotes][j++] = static_cast<unsigned char>(i);
      if ((quotes >> i) & 1) table.control[quotes][j++] = static_cast<unsigned char>(i);
    }
    table.length[quotes] = static_cast<unsigned char>(j);
    // Bytes past the expanded ones are zeroed; later stores overwrite them.
    while (j < 16) table.control[quotes][j++] = 0x80;
  }
  return table;
}

inline constexpr ShuffleTable kShuffleTable = MakeShuffleTable();

// 8 bytes at a time, the rest as the scalar version does. May write up to
// 16 bytes past the returned end.
__attribute__((target("ssse3"))) inline char* DoubleQuotes(const char* src, size_t n, char* dst) {
  const __m128i quote = _mm_set1_epi8('"');
  const size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote))) & 0xFF;
    const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffleTable.control[quotes]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(v, control));
    dst += kShuffleTable.length[quotes];
  }
  return scalar::DoubleQuotes(src + whole, n - whole, dst);
}

}  // namespace ssse3

// ---- AVX2: 32 bytes at a time ----

namespace avx2 {

__attribute__((target("avx2"))) inline BlockMasks ClassifyBlock(const char* p) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i colon = _mm256_set1_epi8(':');
  const __m256i comma = _mm256_set1_epi8(',');
  BlockMasks m;
  for (int i = 0; i < 2; ++i) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    const __m256i is_colon = _mm256_cmpeq_epi8(v, colon);
    __m256i unplain =
        _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    unplain = _mm256_or_si256(unplain, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('<')));
    unplain = _mm256_or_si256(unplain, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>')));
    unplain = _mm256_or_si256(unplain, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')));
    const int shift = 32 * i;
    auto bits = [shift](__m256i x) __attribute__((target("avx2"))) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(x))) << shift;
    };
    m.quotes |= bits(_mm256_cmpeq_epi8(v, quote));
    m.colons |= bits(is_colon);
    m.separators |= bits(_mm256_or_si256(is_colon, _mm256_cmpeq_epi8(v, comma)));
    m.unplain |= bits(unplain);
  }
  return m;
}

}  // namespace avx2

#endif  // LINETALLY_SCAN_X86

// ---- The choice ----

// The instruction sets the kernels use, in order: each includes the ones
// before it.
enum class Level : int { kScalar = 0, kSse2 = 1, kSsse3 = 2, kAvx2 = 3 };

// The best level this processor has (the CPU probe, run once).
Level CpuLevel();

// The level the chosen functions use for the optional instruction sets
// (SSSE3, AVX2): the CPU's, or less under LimitForTesting. SSE2 is part of
// every x86-64, so its kernels are used there without asking, which keeps
// the per-string searches free of any check.
namespace internal {
extern std::atomic<int> active_level;
}  // namespace internal

inline bool Use(Level level) {
#if defined(LINETALLY_SCAN_X86)
  if (level <= Level::kSse2) return true;
#endif
  return internal::active_level.load(std::memory_order_relaxed) >= static_cast<int>(level);
}

// Makes the chosen functions use at most `level` of the optional
// instruction sets (never more than the CPU has), so that tests can run the
// other versions through the real callers.
void LimitForTesting(Level level);

// The chosen versions. Preconditions as for the kernels: ClassifyBlock and
// QuoteMask16 read 64 and 16 bytes, DoubleQuotes may write 16 bytes past
// its end.

inline BlockMasks ClassifyBlock(const char* p) {
#if defined(LINETALLY_SCAN_X86)
  if (Use(Level::kAvx2)) return avx2::ClassifyBlock(p);
  if (Use(Level::kSse2)) return sse2::ClassifyBlock(p);
#endif
  return scalar::ClassifyBlock(p);
}

inline const char* FindJsonSpecial(const char* p, const char* end) {
#if defined(LINETALLY_SCAN_X86)
  if (Use(Level::kSse2)) return sse2::FindJsonSpecial(p, end);
#endif
  return scalar::FindJsonSpecial(p, end);
}

inline const char* FindQuotedPairOrBackslash(const char* p, const char* end, char a, char b) {
#if defined(LINETALLY_SCAN_X86)
  if (Use(Level::kSse2)) return sse2::FindQuotedPairOrBackslash(p, end, a, b);
#endif
  return scalar::FindQuotedPairOrBackslash(p, end, a, b);
}

inline unsigned QuoteMask16(const char* p) {
#if defined(LINETALLY_SCAN_X86)
  if (Use(Level::kSse2)) return sse2::QuoteMask16(p);
#endif
  return scalar::QuoteMask16(p);
}

inline char* DoubleQuotes(const char* src, size_t n, char* dst) {
#if defined(LINETALLY_SCAN_X86)
  if (Use(Level::kSsse3)) return ssse3::DoubleQuotes(src, n, dst);
#endif
  return scalar::DoubleQuotes(src, n, dst);
}

}  // namespace linetally::scan

#endif  // LINETALLY_INTERNAL_BASE_SCAN_H_
