#!/usr/bin/env python3
"""Writes launcher/base/nfc_table.inc: the canonical decompositions, the canonical
combining classes and which decompositions compose again, as Python's unicodedata
gives them (Unicode 14 on Debian 12, the version of the launcher's case table).

Hangul syllables are left out: they decompose by a formula, and the window's faces
carry no Hangul. Run from the repository's root after a Unicode update:
    python3 tools/nfc_table.py > launcher/base/nfc_table.inc
"""
import sys
import unicodedata


def main():
    ver = unicodedata.unidata_version
    decomps = []  # (cp, first, second or 0, composes)
    classes = []  # runs (first, last, class)
    for cp in range(0x110000):
        if 0xAC00 <= cp <= 0xD7A3:
            continue
        ch = chr(cp)
        ccc = unicodedata.combining(ch)
        if ccc:
            if classes and classes[-1][1] == cp - 1 and classes[-1][2] == ccc:
                classes[-1][1] = cp
            else:
                classes.append([cp, cp, ccc])
        d = unicodedata.decomposition(ch)
        if not d or d.startswith("<"):
            continue
        parts = [int(p, 16) for p in d.split()]
        first, second = parts[0], parts[1] if len(parts) > 1 else 0
        # A pair composes back unless the character is excluded from composition
        # (singletons, non-starter decompositions and the exclusion list).
        composes = second != 0 and unicodedata.normalize("NFC", chr(first) + chr(second)) == ch
        decomps.append((cp, first, second, composes))
    out = sys.stdout
    out.write("// Made by tools/nfc_table.py from Unicode %s; do not edit.\n" % ver)
    out.write("// {code point, first, second (0: none), composes again}, by code point.\n")
    out.write("constexpr Decomposition kDecompositions[] = {\n")
    for cp, a, b, c in decomps:
        out.write("    {0x%04X, 0x%04X, 0x%04X, %s},\n" % (cp, a, b, "true" if c else "false"))
    out.write("};\n")
    out.write("// {first, last, canonical combining class}: runs of non-zero classes, in order.\n")
    out.write("constexpr CombiningRun kCombiningClasses[] = {\n")
    for a, b, c in classes:
        out.write("    {0x%04X, 0x%04X, %d},\n" % (a, b, c))
    out.write("};\n")


if __name__ == "__main__":
    main()
