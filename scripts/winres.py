#!/usr/bin/env python3
"""Reads the resources of a Windows executable and checks those the launcher must carry:
the icon group with its sizes, the version record (its numbers and its strings) and the
application manifest (resource 1, RT_MANIFEST) with the settings Windows reads from it.
Prints what it found, one line each, and ends with status 1 when something is missing
or different. Standard library only; scripts/build-windows.sh runs it on every build.

Usage: python3 scripts/winres.py EXE VERSION
"""
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ICON_SIZES = [16, 24, 32, 48, 64, 256]


class PE:
    """The sections and the resource tree of a PE32+ file."""

    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not a 64-bit (PE32+) file")
        self.rsrc_rva = struct.unpack_from("<I", data, optional + 112 + 8 * 2)[0]
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            vsize, rva, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((rva, max(vsize, raw_size), raw))

    def at(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("address %#x is in no section" % rva)

    def resources(self):
        """{(type, id): bytes} of every resource with a numeric type and id (first language)."""
        if not self.rsrc_rva:
            return {}
        base = self.at(self.rsrc_rva)
        out = {}
        for kind, types in self._entries(base, 0):
            for ident, langs in self._entries(base, types):
                entries = list(self._entries(base, langs))
                if not entries:
                    continue
                rva, size = struct.unpack_from("<II", self.data, base + entries[0][1])
                out[(kind, ident)] = self.data[self.at(rva):self.at(rva) + size]
        return out

    def _entries(self, base, offset):
        named, ids = struct.unpack_from("<HH", self.data, base + offset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
            if not name & 0x80000000:
                yield name, target & 0x7FFFFFFF


def version_blocks(data, at=0):
    """The VS_VERSIONINFO tree: (key, value, children) of the block at `at`."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_start = at + 6
    key_end = key_start
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    if kind == 1:  # text, its length in characters (with the final zero)
        value = data[pos:pos + 2 * value_length].decode("utf-16-le").rstrip("\0")
        pos += 2 * value_length
    else:
        value = data[pos:pos + value_length]
        pos += value_length
    children = []
    pos = (pos + 3) & ~3
    while pos < end:
        child = version_blocks(data, pos)
        children.append(child[:3])
        pos = (pos + child[3] + 3) & ~3
    return key, value, children, length


def version_record(data):
    key, fixed, children, _ = version_blocks(data)
    if key != "VS_VERSION_INFO" or struct.unpack_from("<I", fixed, 0)[0] != 0xFEEF04BD:
        raise ValueError("the version resource is not a VS_VERSIONINFO")
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", fixed, 8)
    numbers = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for name, _, tables in children:
        if name == "StringFileInfo":
            for _, _, entries in tables:
                strings.update({k: v for k, v, _ in entries})
    return numbers(file_ms, file_ls), numbers(product_ms, product_ls), strings


def manifest_settings(text):
    """The settings of the manifest that the launcher relies on, by name."""
    root = ET.fromstring(text)
    found = {}
    for e in root.iter():
        tag = e.tag.split("}")[-1]
        if tag in ("dpiAware", "dpiAwareness", "activeCodePage", "longPathAware"):
            found[tag] = (e.text or "").strip()
        elif tag == "requestedExecutionLevel":
            found[tag] = e.get("level")
        elif tag == "supportedOS":
            found.setdefault(tag, []).append(e.get("Id"))
        elif tag == "assemblyIdentity" and e.get("name") == "Microsoft.Windows.Common-Controls":
            found["common-controls"] = e.get("version")
    return found


def numeric(version):
    """"1.2.0" as the version record's four numbers, "1.2.0.0"."""
    digits = ""
    for c in version:
        if not (c.isdigit() or (c == "." and digits and digits[-1] != ".")):
            break
        digits += c
    parts = [p for p in digits.split(".") if p][:4]
    return ".".join(parts + ["0"] * (4 - len(parts)))


def main():
    exe, version = sys.argv[1], sys.argv[2]
    res = PE(open(exe, "rb").read()).resources()
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append("%s is %r, not %r" % (what, got, want))

    groups = [k for k in res if k[0] == RT_GROUP_ICON]
    sizes = []
    if groups:
        group = res[min(groups)]
        count = struct.unpack_from("<H", group, 4)[0]
        for i in range(count):
            width, _, _, _, _, _, _, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            sizes.append(width or 256)
            if (RT_ICON, ident) not in res:
                problems.append("icon image %d of the group is missing" % ident)
    print("icon:     sizes %s" % (", ".join(map(str, sizes)) or "none"))
    expect("the icon's sizes", sorted(sizes), ICON_SIZES)

    if (RT_VERSION, 1) in res:
        file_numbers, product_numbers, strings = version_record(res[(RT_VERSION, 1)])
        print("version:  FileVersion %s (%s), ProductVersion %s (%s)" % (
            strings.get("FileVersion"), file_numbers, strings.get("ProductVersion"), product_numbers))
        print("          " + ", ".join("%s %r" % (k, strings[k]) for k in sorted(strings)
                                       if k not in ("FileVersion", "ProductVersion")))
        expect("the file version number", file_numbers, numeric(version))
        expect("the product version number", product_numbers, numeric(version))
        for key, want in (("FileVersion", version), ("ProductVersion", version), ("ProductName", "ZORVANTIS"),
                          ("OriginalFilename", "ZorvantisLauncher.exe")):
            expect(key, strings.get(key), want)
        for key in ("FileDescription", "CompanyName"):
            if not strings.get(key):
                problems.append("the version record has no " + key)
    else:
        problems.append("there is no version resource")

    if (RT_MANIFEST, 1) in res:
        m = manifest_settings(res[(RT_MANIFEST, 1)].decode("utf-8"))
        print("manifest: " + ", ".join("%s %s" % (k, m[k]) for k in sorted(m)))
        expect("dpiAwareness", m.get("dpiAwareness", "").split(",")[0].strip(), "PerMonitorV2")
        expect("dpiAware", m.get("dpiAware"), "true/pm")
        expect("activeCodePage", m.get("activeCodePage"), "UTF-8")
        expect("longPathAware", m.get("longPathAware"), "true")
        expect("requestedExecutionLevel", m.get("requestedExecutionLevel"), "asInvoker")
        expect("the Common Controls version", m.get("common-controls"), "6.0.0.0")
        if "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}" not in m.get("supportedOS", []):
            problems.append("the manifest does not name Windows 10 among the supported systems")
    else:
        problems.append("there is no manifest as resource 1")

    for p in problems:
        print("winres: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
