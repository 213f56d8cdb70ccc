#!/usr/bin/env python3
"""Writes src/base/unicase_tables.inc: simple lower-case and simple case-folding tables.

Python's unicodedata has no direct access to UnicodeData.txt's simple mappings or to
CaseFolding.txt, and str.lower / str.casefold apply the *full* mappings (the multi-character
casing exceptions, CaseFolding status F). The simple mappings are derived from them here, and
the result is checked against known values and against the closure property that a character
and its case partners fold alike, so that a newer Python whose data breaks an assumption fails
loudly instead of writing a wrong table.

Usage: python3 scripts/gen_unicase.py [output path]
"""

import pathlib
import sys
import unicodedata

MAX_CODE_POINT = 0x10FFFF

# CaseFolding.txt status S lines that no rule below can produce: the full foldings are equal
# strings but neither character's lower-case mapping is the other. Added in Unicode 15.1.
LATE_SIMPLE_FOLDS = {
    (15, 1): {0x1FD3: 0x0390, 0x1FE3: 0x03B0, 0xFB05: 0xFB06},
}


def unicode_version():
    return tuple(int(part) for part in unicodedata.unidata_version.split("."))


def code_points():
    for cp in range(MAX_CODE_POINT + 1):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        yield cp


def single(text):
    return ord(text) if len(text) == 1 else None


def simple_lower(cp):
    c = chr(cp)
    full = c.lower()
    if len(full) == 1:
        return ord(full)
    # The only unconditional multi-character lower-case mapping is U+0130 -> i + U+0307, whose
    # simple mapping (UnicodeData) is the base letter alone. Anything else here is new data
    # that needs a look before the rule is trusted.
    if cp != 0x0130:
        raise SystemExit(f"unexpected multi-character lower case for U+{cp:04X}: {full!r}")
    return ord(full[0])


def simple_upper(cp):
    c = chr(cp)
    # Where the full upper case is several characters (ß -> SS, ᾳ -> ΑΙ) UnicodeData's simple
    # upper case is the title-case letter when that is one character (ᾳ -> ᾼ), else none.
    for full in (c.upper(), c.title()):
        if len(full) == 1:
            return ord(full)
    return cp


def simple_fold(cp):
    c = chr(cp)
    full = c.casefold()
    if len(full) == 1:
        # Status C: the simple and full foldings agree.
        return ord(full)
    # Status F. CaseFolding.txt adds an S line where the full lower case is one character
    # with the same full folding (ẞ -> ß, ᾈ -> ᾀ, ᾼ -> ᾳ); otherwise the character folds to
    # itself (ß, ŉ, and İ, whose one-character folding to i is the Turkic T line only).
    lower = c.lower()
    if len(lower) == 1 and lower != c and lower.casefold() == full:
        return simple_fold(ord(lower))
    return cp


def build_maps():
    lower = {}
    fold = {}
    for cp in code_points():
        lo = simple_lower(cp)
        if lo != cp:
            lower[cp] = lo
        fo = simple_fold(cp)
        if fo != cp:
            fold[cp] = fo
    version = unicode_version()
    for since, extra in LATE_SIMPLE_FOLDS.items():
        if version >= since:
            fold.update(extra)
    return lower, fold


def verify(lower, fold):
    def lo(cp):
        return lower.get(cp, cp)

    def fo(cp):
        return fold.get(cp, cp)

    known_lower = {
        0x0041: 0x0061,  # A
        0x00C4: 0x00E4,  # Ä
        0x0130: 0x0069,  # İ: simple mapping drops the combining dot
        0x03A3: 0x03C3,  # Σ
        0x041F: 0x043F,  # П
        0x1E9E: 0x00DF,  # ẞ
        0x212A: 0x006B,  # Kelvin sign
        0x1F88: 0x1F80,  # ᾈ
        0x10400: 0x10428,  # Deseret
        0x1E900: 0x1E922,  # Adlam
        0x00DF: 0x00DF,
        0x0131: 0x0131,  # dotless i has no lower case of its own
        0x13A0: 0xAB70,  # Cherokee
    }
    known_fold = {
        0x00DF: 0x00DF,  # ß: full folding is "ss", no simple one
        0x1E9E: 0x00DF,  # ẞ
        0x03C2: 0x03C3,  # ς
        0x03A3: 0x03C3,  # Σ
        0x017F: 0x0073,  # ſ
        0x212A: 0x006B,  # Kelvin sign
        0x212B: 0x00E5,  # Angstrom sign
        0x00B5: 0x03BC,  # µ
        0x0130: 0x0130,  # İ: only the Turkic (T) folding is one character
        0x0131: 0x0131,
        0x0149: 0x0149,  # ŉ
        0x0345: 0x03B9,  # combining ypogegrammeni
        0x1FBE: 0x03B9,
        0x1E9B: 0x1E61,  # ẛ
        0x1F88: 0x1F80,  # ᾈ
        0x1FBC: 0x1FB3,  # ᾼ
        0xAB70: 0x13A0,  # Cherokee folds to the capital letters
        0x13F8: 0x13F0,
        0x10400: 0x10428,
        0x1E900: 0x1E922,
        0x0041: 0x0061,
        0x0061: 0x0061,
    }
    for table, known, name in ((lo, known_lower, "lower"), (fo, known_fold, "fold")):
        for cp, want in known.items():
            got = table(cp)
            if got != want:
                raise SystemExit(f"simple {name} of U+{cp:04X} is U+{got:04X}, want U+{want:04X}")

    # The Turkic dotted and dotless i are the only letters Unicode leaves apart from their case
    # partners (I, i): CaseFolding.txt folds them with I only under status T.
    turkic = {0x0130, 0x0131}
    apart = set()
    for cp in code_points():
        f = fo(cp)
        if fo(f) != f:
            raise SystemExit(f"folding is not idempotent at U+{cp:04X}")
        for partner in (lo(cp), simple_upper(cp)):
            if fo(partner) != f:
                apart.add(cp)
        # The simple folding never invents a match the full folding lacks.
        if f != cp and chr(f).casefold() != chr(cp).casefold():
            raise SystemExit(f"simple folding of U+{cp:04X} disagrees with its full folding")
    if apart != turkic:
        listed = ", ".join(f"U+{cp:04X}" for cp in sorted(apart ^ turkic))
        raise SystemExit(f"case partners that fold apart differ from the Turkic pair: {listed}")


def compress(mapping):
    """Greedy runs of (first, last, delta, stride) over the sorted mapped code points.

    A stride-2 run claims the code points between its members as unmapped, so it may only skip
    over code points that really map to themselves.
    """
    keys = sorted(mapping)
    runs = []
    i = 0
    while i < len(keys):
        first = keys[i]
        delta = mapping[first] - first

        def reach(stride):
            count = 1
            cp = first + stride
            while mapping.get(cp) is not None and mapping[cp] - cp == delta:
                if stride == 2 and (cp - 1) in mapping:
                    break
                count += 1
                cp += stride
            return count

        ones, twos = reach(1), reach(2)
        stride = 2 if twos > ones else 1
        count = max(ones, twos)
        last = first + stride * (count - 1)
        runs.append((first, last, delta, stride))
        i += count
        assert i == len(keys) or keys[i] > last
    return runs


def check_runs(runs, mapping):
    for cp in code_points():
        want = mapping.get(cp, cp)
        got = cp
        for first, last, delta, stride in runs:
            if first <= cp <= last and (cp - first) % stride == 0:
                got = cp + delta
                break
        if got != want:
            raise SystemExit(f"compressed table maps U+{cp:04X} to U+{got:04X}, want U+{want:04X}")
    for (_, last, _, _), (first, _, _, _) in zip(runs, runs[1:]):
        assert last < first, "runs must be sorted and disjoint for the binary search"


def format_table(name, runs):
    rows = [f"constexpr CaseRange {name}[] = {{"]
    line = "   "
    for first, last, delta, stride in runs:
        item = f" {{0x{first:04X}, 0x{last:04X}, {delta}, {stride}}},"
        if len(line) + len(item) > 100:
            rows.append(line)
            line = "   "
        line += item
    if line.strip():
        rows.append(line)
    rows.append("};")
    return "\n".join(rows)


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "src/base/unicase_tables.inc"

    lower, fold = build_maps()
    verify(lower, fold)
    lower_runs = compress(lower)
    fold_runs = compress(fold)
    check_runs(lower_runs, lower)
    check_runs(fold_runs, fold)

    text = "\n".join(
        [
            f"// Generated by scripts/gen_unicase.py from Unicode {unicodedata.unidata_version}"
            f" (Python {sys.version.split()[0]}); do not edit.",
            "// Rows are {first, last, delta, stride}: every stride-th code point from first to",
            "// last maps to itself + delta; the code points skipped by a stride of 2 map to",
            "// themselves.",
            "",
            f"// Simple lower-case mapping: {len(lower)} code points, {len(lower_runs)} runs.",
            format_table("kLowerRanges", lower_runs),
            "",
            f"// Simple case folding (statuses C and S): {len(fold)} code points,"
            f" {len(fold_runs)} runs.",
            format_table("kFoldRanges", fold_runs),
            "",
        ]
    )
    out.write_text(text, encoding="utf-8")
    print(
        f"{out}: Unicode {unicodedata.unidata_version}, lower {len(lower)} code points in "
        f"{len(lower_runs)} runs, fold {len(fold)} code points in {len(fold_runs)} runs"
    )


if __name__ == "__main__":
    main()
