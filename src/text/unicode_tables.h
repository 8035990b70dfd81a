// Character tables generated at build time from the Unicode Character Database
// that the build machine carries (cmake/unicode_tables.py writes them).
#pragma once

#include <span>

namespace corvane::text {

struct CodeRange {
  char32_t first;
  char32_t last;  // inclusive
};

// The characters that quoted messages write as escapes: Grapheme_Extend
// characters (combining marks and the like, which would otherwise fuse with the
// quote or the character before them) and characters that are not printable
// (general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs except U+0020).
// Sorted, disjoint and not adjacent.
[[nodiscard]] std::span<const CodeRange> debug_escaped_ranges() noexcept;

// The characters of the White_Space property (spaces, line and paragraph
// separators, the no-break spaces among them). Sorted and disjoint.
[[nodiscard]] std::span<const CodeRange> white_space_ranges() noexcept;

}  // namespace corvane::text
