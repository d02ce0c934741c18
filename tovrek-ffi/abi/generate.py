#!/usr/bin/env python3
"""Writes the ABI description (description_table.inc) from the public header.

The header is the one source of every struct's fields and documentation; run
this after changing it:  python3 tovrek-ffi/abi/generate.py
With --check it only says whether the table is up to date.
"""
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
HEADER = HERE.parent / "include" / "tovrek.h"
OUT = HERE / "description_table.inc"

# The description's order, with each struct's size in bytes.
ORDER = [
    ("TovrekAbiVersion", 24), ("TovrekCapabilities", 24), ("TovrekCounters", 232), ("TovrekStackConfig", 432),
    ("TovrekPollResult", 48), ("TovrekStackSettings", 136), ("TovrekHeader", 32), ("TovrekAccountConfig", 496),
    ("TovrekCallConfig", 160), ("TovrekCodecInfo", 32), ("TovrekCodecCandidate", 24), ("TovrekPathCandidate", 88),
    ("TovrekMediaInfo", 104), ("TovrekStreamStats", 328), ("TovrekMediaPacket", 64), ("TovrekProcessorFrame", 64),
    ("TovrekTransmit", 88), ("TovrekTransportFailure", 40), ("TovrekRegistrationEvent", 40), ("TovrekCallEvent", 328),
    ("TovrekTransferEvent", 24), ("TovrekMediaEvent", 96), ("TovrekRecoveryEvent", 16),
    ("TovrekTransportWantedEvent", 40), ("TovrekSubscriptionEvent", 56), ("TovrekAnnounceEvent", 16),
    ("TovrekResolveEvent", 32), ("TovrekMessageEvent", 96), ("TovrekNatEvent", 64), ("TovrekNatRelayEvent", 72),
    ("TovrekReferralEvent", 40), ("TovrekTurnStreamEvent", 40), ("TovrekAudioEvent", 20),
    ("TovrekStunServerEvent", 40), ("TovrekVerificationEvent", 96), ("TovrekProgressEvent", 80),
    ("TovrekConferenceEvent", 24), ("TovrekTextEvent", 24), ("TovrekPresenceEvent", 88),
    ("TovrekTransportFailedEvent", 32), ("TovrekLocalConferenceEvent", 40), ("TovrekLocateEvent", 48),
    ("TovrekChallengeEvent", 40), ("TovrekTokenEvent", 88), ("TovrekNetworkTestEvent", 104),
    ("TovrekEventPayload", 328), ("TovrekEvent", 384), ("TovrekSuspending", 32), ("TovrekScreenRequest", 48),
    ("TovrekSubscribeConfig", 88), ("TovrekWatchedDialog", 32), ("TovrekPushEcho", 24), ("TovrekAudioDevice", 32),
    ("TovrekAudioInfo", 48), ("TovrekAudioTransmit", 56), ("TovrekLogRecord", 64), ("TovrekStirConfig", 56),
    ("TovrekStreamEncryption", 32), ("TovrekProgressConfig", 72), ("TovrekConsentTone", 32),
    ("TovrekRecordingOptions", 32), ("TovrekConference", 32), ("TovrekConferenceUser", 24), ("TovrekPresence", 32),
    ("TovrekRecordConfig", 80), ("TovrekLocalConferenceConfig", 24), ("TovrekLocalConferenceInfo", 56),
    ("TovrekLocalConferenceMember", 40), ("TovrekPinnedCertificate", 40), ("TovrekNetworkTestConfig", 48),
]

SCALARS = {"size_t": "usize", "uint32_t": "u32", "uint64_t": "u64", "float": "f32", "int16_t": "i16",
           "uint8_t": "u8", "char": "c_char", "void": "c_void"}


def type_text(c_type, numbers):
    c_type = " ".join(c_type.split())
    m = re.fullmatch(r"(const\s+)?(struct\s+)?(\w+)\s*(\*?)", c_type)
    if not m:
        sys.exit(f"cannot describe the type {c_type!r}")
    const, _, base, star = m.groups()
    if not star:
        if base in numbers:
            return f"Number<{base}>"
        return SCALARS.get(base, base)
    inner = SCALARS.get(base, base)
    return ("*const " if const else "*mut ") + inner


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    text = HEADER.read_text()
    numbers = set(re.findall(r"typedef uint32_t (Tovrek\w+);", text)) - {"TovrekStatus"}
    pattern = re.compile(r"/\* ((?:(?!\*/).)*?) \*/\s*typedef (struct|union) (Tovrek\w+) \{(.*?)\} \3;", re.S)
    found = {}
    for doc, kind, name, body in pattern.findall(text):
        fields = []
        for line in body.strip().splitlines():
            fm = re.fullmatch(r"\s*(.+?)\s*\b(\w+);\s*/\* (.*) \*/\s*", line)
            if not fm:
                sys.exit(f"{name}: cannot read the field line {line!r}")
            c_type, field, field_doc = fm.groups()
            fields.append((field, type_text(c_type, numbers), " ".join(field_doc.split())))
        found[name] = (" ".join(doc.split()), kind == "union", fields)
    names = [n for n, _ in ORDER]
    missing = [n for n in names if n not in found]
    extra = [n for n in found if n not in names]
    if missing or extra:
        sys.exit(f"missing {missing}, not in the description {extra}")
    out = ["// Written by generate.py from include/tovrek.h; do not edit.", ""]
    for name, size in ORDER:
        doc, is_union, fields = found[name]
        out.append(f"inline constexpr AbiField k{name}Fields[] = {{")
        for field, type_, field_doc in fields:
            out.append(f"    {{{c_string(field)}, {c_string(type_)}, {c_string(field_doc)}}},")
        out.append("};")
    out.append("")
    out.append("inline constexpr AbiStruct kAbiStructs[] = {")
    for name, size in ORDER:
        doc, is_union, fields = found[name]
        out.append(f"    {{{c_string(name)}, {c_string(doc)}, k{name}Fields, {size}, {'true' if is_union else 'false'}}},")
    out.append("};")
    written = "\n".join(out) + "\n"
    if "--check" in sys.argv:
        if not OUT.exists() or OUT.read_text() != written:
            sys.exit(f"{OUT.name} is out of date with tovrek.h: run {pathlib.Path(__file__).name}")
        return
    OUT.write_text(written)


if __name__ == "__main__":
    main()
