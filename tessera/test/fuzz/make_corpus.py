#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

Seeds are whole packets as a controller stream delivers them (length field
included): one well-formed packet per layout the target decodes, plus the
near misses that sit on its refusal boundaries. Run it again after changing a
seed; the files it writes are kept in the repository.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def framed(body, length=None):
    return be32(len(body) + 4 if length is None else length) + body


def filled(n, seed):
    return bytes((seed + 31 * i) & 0xFF for i in range(n))


# ---- state messages ----
def sub(ptype, body):
    return be32(len(body) + 5) + bytes([ptype]) + body


ROBOT_MODE_BODY = {"1_x": 24, "3_0": 33, "3_3": 41, "3_5": 42}
BOARD_BODY = {"1_x": (59, 12), "3_0": (67, 16), "3_3": (69, 16), "3_5": (69, 16)}


def board(version, euromap):
    size, euro = BOARD_BODY[version]
    flag_at = 58 if version == "1_x" else 62  # offset of the flag in the body
    body = bytearray(filled(size + (euro if euromap else 0), 3))
    body[flag_at] = 1 if euromap else 0
    return bytes(body)


def state_seeds(version):
    mode = sub(0, filled(ROBOT_MODE_BODY[version], 1))
    seeds = {
        "mode_and_board": framed(bytes([16]) + mode + sub(3, board(version, False))),
        "board_euromap": framed(bytes([16]) + sub(3, board(version, True))),
        "skipped_kinds": framed(bytes([16]) + sub(1, filled(40, 9)) + sub(4, filled(12, 2)) + mode),
        "truncated_board": framed(bytes([16]) + sub(3, board(version, True))[:-3]),
        "empty": framed(bytes([16])),
        "program_state": framed(bytes([25]) + mode),
    }
    return seeds


# ---- realtime packets ----
RT_LENGTH = {"1_6": 764, "1_8": 812, "3_0": 1044, "3_2": 1060, "3_5": 1108}
RT_SIZE = {"1_6": 632, "1_8": 680, "3_0": 920, "3_2": 936, "3_5": 984}


def rt_seeds(version):
    n = RT_LENGTH[version]
    return {
        "whole": framed(filled(n - 4, 5)),
        "at_size": framed(filled(RT_SIZE[version], 5)),
        "longer": framed(filled(n + 44, 5)),
        "negative_length": framed(filled(n - 4, 5), length=0xFFFFFFFF),
    }


# ---- robot messages ----
def version_message(name, major, minor, date, robot_type=3, mtype=20):
    body = bytes([mtype]) + struct.pack(">QBB", 0x0102030405060708, 0xFE, robot_type)
    body += bytes([len(name)]) + name + bytes([major, minor]) + struct.pack(">iI", 1234, 0) + date
    return framed(body)


def message_seeds():
    whole = version_message(b"URControl", 3, 5, b"01-01-2020, 00:00:00")
    return {
        "version": whole,
        "text": version_message(b"hello", 0, 0, b"", robot_type=0),
        "truncated_version": whole[:24],
        "state_message": version_message(b"URControl", 3, 5, b"", mtype=16),
    }


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    for version in ROBOT_MODE_BODY:
        write("state_" + version, state_seeds(version))
    for version in RT_LENGTH:
        write("rt_" + version, rt_seeds(version))
    write("message", message_seeds())


if __name__ == "__main__":
    main()
