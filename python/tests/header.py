"""A reader of vexil.h good enough to compare the binding with it.

It knows the header's own style: one declaration per statement, function
pointers only through typedefs, records as `typedef struct tag {...} name_t;`.
"""

import re

_SCALARS = {
    "void": "void", "char": "char", "float": "float", "double": "double",
    "int": "int32", "unsigned": "uint32", "unsigned int": "uint32", "size_t": "uint64",
    "int8_t": "int8", "uint8_t": "uint8", "int16_t": "int16", "uint16_t": "uint16",
    "int32_t": "int32", "uint32_t": "uint32", "int64_t": "int64", "uint64_t": "uint64",
}
_TYPE_WORDS = {"unsigned", "signed", "int", "char", "const", "struct", "void", "float", "double"}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


class Header:
    def __init__(self, text):
        code = strip_comments(text)
        self.code = code
        self.struct_tags = dict(re.findall(r"typedef\s+struct\s+(\w+)\s*\{.*?\}\s*(\w+)\s*;", code, flags=re.S))
        self.records = set(self.struct_tags.values())
        self.opaque = {name for _tag, name in re.findall(r"typedef\s+struct\s+(\w+)\s+(\w+)\s*;", code)}
        self.fn_typedefs = set(re.findall(r"typedef\s+[\w\s\*]+?\(\s*\*\s*(\w+)\s*\)", code))
        self.defines = {name: int(value, 0) for name, value in
                        re.findall(r"#define\s+(\w+)\s+\(?(-?(?:0x[0-9a-fA-F]+|\d+))\)?\s*$", code, flags=re.M)}
        # Products of two numbers, as sizes are written: (4096 * 4096).
        for name, a, b in re.findall(r"#define\s+(\w+)\s+\((\d+)\s*\*\s*(\d+)\)\s*$", code, flags=re.M):
            self.defines[name] = int(a) * int(b)
        self.functions = {}
        for ret, name, params in re.findall(r"VEXIL_API\s+([^;{}()]*?)\b(\w+)\s*\(([^)]*)\)", code):
            if "extern" in ret or name.startswith("__"):  # data, or the VEXIL_API macro itself
                continue
            params = params.strip()
            if params in ("", "void"):
                args = []
            elif params.endswith("..."):
                args = None
            else:
                args = [self.describe(p, with_name=True) for p in params.split(",")]
            self.functions[name] = (self.describe(ret, with_name=False), args)

    def describe(self, decl, with_name):
        """A C type as "uint8", "ptr:vexil_dev_t", "fnptr", ... (a trailing parameter name dropped)."""
        stars = decl.count("*")
        words = [w for w in decl.replace("*", " ").split() if w not in ("const", "struct")]
        if with_name and len(words) > 1 and words[-1] not in _TYPE_WORDS:
            words = words[:-1]
        base = " ".join(words)
        if base in self.struct_tags:
            base = self.struct_tags[base]
        if base in self.fn_typedefs:
            base, stars = "fnptr", stars
        elif base in self.opaque:
            base = "void"
        else:
            base = _SCALARS.get(base, base)
        return "ptr:" * stars + base
