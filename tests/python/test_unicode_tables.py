"""The build's table writer, cmake/unicode_tables.py, on a small made-up Character Database."""
import re
import subprocess
import sys
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "cmake" / "unicode_tables.py"

UNICODE_DATA = """\
0020;SPACE;Zs;0;WS;;;;;N;;;;;
0041;LATIN CAPITAL LETTER A;Lu;0;L;;;;;N;;;;0061;
0042;LATIN CAPITAL LETTER B;Lu;0;L;;;;;N;;;;0062;
0043;LATIN CAPITAL LETTER C;Lu;0;L;;;;;N;;;;0063;
0300;COMBINING GRAVE ACCENT;Mn;230;NSM;;;;;N;NON-SPACING GRAVE;;;;
0301;COMBINING ACUTE ACCENT;Mn;230;NSM;;;;;N;NON-SPACING ACUTE;;;;
0915;DEVANAGARI LETTER KA;Lo;0;L;;;;;N;;;;;
094D;DEVANAGARI SIGN VIRAMA;Mn;9;NSM;;;;;N;;;;;
"""

# Unicode 15.1 lists the enumerated property Indic_Conjunct_Break beside the binary
# ones, in lines of three fields: they name InCB, never a binary property.
DERIVED_CORE_PROPERTIES = """\
# Derived Property: Grapheme_Extend
0300          ; Grapheme_Extend # Mn       COMBINING GRAVE ACCENT
094D          ; Grapheme_Extend # Mn       DEVANAGARI SIGN VIRAMA

# Derived Property: Indic_Conjunct_Break
094D          ; InCB; Linker # Mn       DEVANAGARI SIGN VIRAMA
0915          ; InCB; Consonant # Lo       DEVANAGARI LETTER KA
0300..0301    ; InCB; Extend # Mn   [2] COMBINING GRAVE ACCENT..COMBINING ACUTE ACCENT
"""

PROP_LIST = """\
0020          ; White_Space # Zs       SPACE
0300          ; Other_Grapheme_Extend # made up, to be passed over
"""


def table(text: str, name: str) -> list[tuple[int, int]]:
    rows = re.search(r"%s\[\] = \{\n(.*?)\n\};" % name, text, re.S).group(1)
    return [(int(a, 16), int(b, 16)) for a, b in re.findall(r"\{0x([0-9A-F]+), 0x([0-9A-F]+)\}", rows)]


def test_tables_take_binary_properties_and_pass_over_enumerated_ones(tmp_path):
    inputs = []
    for name, text in [("UnicodeData.txt", UNICODE_DATA), ("DerivedCoreProperties.txt", DERIVED_CORE_PROPERTIES),
                       ("PropList.txt", PROP_LIST)]:
        (tmp_path / name).write_text(text)
        inputs.append(str(tmp_path / name))
    output = tmp_path / "tables.cc"
    subprocess.run([sys.executable, str(SCRIPT), *inputs, str(output)], check=True, capture_output=True)
    text = output.read_text()
    # Unassigned (Cn), and U+0300 and U+094D as Grapheme_Extend; U+0301 and U+0915, whose only
    # other property is an InCB value, stay printable.
    assert table(text, "kDebugEscaped") == [(0x0, 0x1F), (0x21, 0x40), (0x44, 0x300), (0x302, 0x914),
                                            (0x916, 0x10FFFF)]
    assert table(text, "kWhiteSpace") == [(0x20, 0x20)]
