#!/usr/bin/env python3
"""Writes the character tables that message quoting needs, from the Unicode Character Database.

usage: unicode_tables.py UnicodeData.txt DerivedCoreProperties.txt PropList.txt OUTPUT.cc

A character is escaped in quoted messages when it is Grapheme_Extend (from
DerivedCoreProperties.txt) or not printable: of general category Cc, Cf, Cs,
Co, Cn (unassigned, i.e. absent from UnicodeData.txt), Zl, Zp, or Zs other than
U+0020 (from UnicodeData.txt). The output holds those characters as sorted,
merged, inclusive ranges.

It also holds the White_Space characters (from PropList.txt), by which text is
trimmed in the Unicode sense.
"""

import sys

MAX_CODE_POINT = 0x10FFFF
NOT_PRINTABLE = {"Cc", "Cf", "Cs", "Co", "Zl", "Zp", "Zs"}


def general_categories(path):
    """Yields (first, last, category) for every assigned range."""
    first_of_range = None
    with open(path, encoding="utf-8") as data:
        for line in data:
            fields = line.split(";")
            code, name, category = int(fields[0], 16), fields[1], fields[2]
            if name.endswith(", First>"):
                first_of_range = code
                continue
            if name.endswith(", Last>"):
                yield first_of_range, code, category
                first_of_range = None
                continue
            yield code, code, category


def property_ranges(path, wanted):
    """Yields (first, last) for every range of the binary property `wanted`.

    A binary property's line has two fields, `codes ; Name`. Since Unicode 15.1
    DerivedCoreProperties.txt also lists an enumerated property, one line per
    value, with three fields, `codes ; InCB ; Linker`: that names the property
    InCB, with the value Linker, and is never a binary property's line.
    """
    with open(path, encoding="utf-8") as data:
        for number, line in enumerate(data, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [part.strip() for part in line.split(";")]
            if len(fields) == 3:  # codes ; enumerated property ; value
                continue
            if len(fields) != 2:
                sys.exit(f"{path}:{number}: expected 'codes ; property' or 'codes ; property ; value'")
            codes, prop = fields
            if prop != wanted:
                continue
            first, _, last = codes.partition("..")
            yield int(first, 16), int(last or first, 16)


def escaped_ranges(unicode_data, derived_core_properties):
    ranges = []
    next_assigned = 0
    for first, last, category in general_categories(unicode_data):
        if first > next_assigned:  # unassigned: Cn
            ranges.append((next_assigned, first - 1))
        if category in NOT_PRINTABLE and not (category == "Zs" and first == last == 0x20):
            ranges.append((first, last))
        next_assigned = last + 1
    if next_assigned <= MAX_CODE_POINT:
        ranges.append((next_assigned, MAX_CODE_POINT))
    ranges.extend(property_ranges(derived_core_properties, "Grapheme_Extend"))
    return merged_ranges(ranges)


def merged_ranges(ranges):
    merged = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return merged


def rows_of(ranges):
    return "\n".join(f"    {{0x{first:X}, 0x{last:X}}}," for first, last in ranges)


def main():
    unicode_data, derived_core_properties, prop_list, output = sys.argv[1:5]
    rows = rows_of(escaped_ranges(unicode_data, derived_core_properties))
    white_space_rows = rows_of(merged_ranges(property_ranges(prop_list, "White_Space")))
    text = f"""// Generated at build time by cmake/unicode_tables.py from UnicodeData.txt,
// DerivedCoreProperties.txt and PropList.txt of the Unicode Character Database;
// do not edit.
#include "text/unicode_tables.h"

namespace corvane::text {{
namespace {{

constexpr CodeRange kDebugEscaped[] = {{
{rows}
}};

constexpr CodeRange kWhiteSpace[] = {{
{white_space_rows}
}};

}}  // namespace

std::span<const CodeRange> debug_escaped_ranges() noexcept {{ return kDebugEscaped; }}

std::span<const CodeRange> white_space_ranges() noexcept {{ return kWhiteSpace; }}

}}  // namespace corvane::text
"""
    with open(output, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    main()
