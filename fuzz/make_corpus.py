#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the hand-made seeds of fuzz/corpus/: small valid scripts, messages
and snapshots for each target, in the input formats that the targets'
header comments describe. Run it again after changing a format; seeds that
fuzzing found (crash-*, regression-*) are left alone.

    python3 fuzz/make_corpus.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def name_field(text):
    raw = text.encode()[:9]
    return raw + bytes(9 - len(raw))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- sim_requests -----------------------------------------------------------
# Code table order: check version, snapshot, trace control, trace get data,
# process detach, register, discard, open, close, get physical memory, get
# memory size, read port, write port, rename, control.
(CHECK_VERSION, SNAPSHOT, TRACE_CONTROL, TRACE_GET_DATA, DETACH, REGISTER, DISCARD, OPEN, CLOSE, PHYS, SIZE,
 READ_PORT, WRITE_PORT, RENAME, CONTROL) = range(15)
FIX_PID, FIX_HANDLE, FIX_NAME, FIX_NAME2 = 1, 2, 4, 8


def script(trace_level, *steps):
    return bytes([trace_level]) + u32(0) + b"".join(steps)


def request(connection, code, data=b"", fixups=0, picks=b""):
    """A request with the code's own sizes on connection `connection`."""
    return bytes([connection << 3, code, 0, fixups]) + picks + data


def odd_request(connection, code, in_size, out_size):
    """A request of a code of the table with other sizes."""
    return bytes([connection << 3, code, 0xF0]) + u16(in_size) + u16(out_size) + bytes([0]) + bytes(in_size)


def raw_code(connection, code, in_size, out_size, data=b""):
    return bytes([connection << 3, 0xF0]) + u32(code) + u16(in_size) + u16(out_size) + bytes([0]) + data


def answer(address):
    return bytes([7]) + u32(address)


def new_connection(peer):
    return bytes([5, peer])


def close_connection(index):
    return bytes([6, index * 2])


def process_gone(peer):
    return bytes([6, peer * 2 + 1])


def register(name, mem_size=0x1000, phys=0xD0000000, irq=5, ports=(), dev_id=b""):
    body = name_field(name) + u32(0) + u16(0xFFFF) + u16(irq) + u32(mem_size) + u32(phys) + u32(len(ports))
    body += b"".join(u32(p) for p in ports) + bytes(4 * (32 - len(ports)))
    body += dev_id[:65] + bytes(65 - len(dev_id[:65]))
    assert len(body) == 222
    return body


def open_input(name):
    return name_field(name) + u32(0)  # the pid fix-up puts the sender's pid in


def port_input(port, width, data=b""):
    return u32(0) + u16(port) + u32(width) + (data + bytes(4))[:4]


def seeds_sim_requests():
    write("sim_requests", "open_ports_and_window", script(
        1,
        request(0, REGISTER, register("demo", ports=(0x300, 0x301, 0x302, 0x303))),
        request(0, OPEN, open_input("demo"), FIX_PID),
        answer(0x40000000),
        request(0, WRITE_PORT, port_input(0x300, 4, b"\x11\x22\x33\x44"), FIX_HANDLE, b"\x00"),
        request(0, READ_PORT, port_input(0x301, 2)[:10], FIX_HANDLE, b"\x00"),
        request(0, PHYS, u32(0), FIX_HANDLE, b"\x00"),
        request(0, SIZE, u32(0), FIX_HANDLE, b"\x00"),
        request(0, CONTROL, u32(0) + u32(7), FIX_HANDLE, b"\x00"),
        request(0, CLOSE, u32(0), FIX_HANDLE, b"\x00"),
        request(0, DISCARD, name_field("demo")),
    ))
    write("sim_requests", "every_code_traced", script(
        2,
        request(0, CHECK_VERSION, u32(0x200)),
        request(1, CHECK_VERSION, u32(0x100)),
        request(0, TRACE_CONTROL, u32(1) + u32(0)),
        request(0, TRACE_CONTROL, u32(2) + u32(2)),
        request(0, REGISTER, register("nomem", mem_size=0, phys=0, ports=(0x60,), dev_id=b"card \x01\"\\")),
        request(1, OPEN, open_input("nomem"), FIX_PID),
        request(1, READ_PORT, port_input(0x60, 1)[:10], FIX_HANDLE, b"\x00"),
        request(1, RENAME, name_field("nomem") + name_field("renamed")),
        request(0, DETACH, u32(0) + u32(0), FIX_PID),
        request(1, DETACH, u32(0) + u32(0), FIX_PID),
        request(0, TRACE_GET_DATA, u32(1) + u32(1024)),
        request(0, TRACE_GET_DATA, u32(0) + u32(300)),
        request(0, TRACE_CONTROL, u32(0) + u32(0)),
        request(0, TRACE_CONTROL, u32(9) + u32(0)),
    ))
    write("sim_requests", "refusals", script(
        0,
        request(0, REGISTER, register("a", mem_size=0x2000, phys=0x1000, ports=(0x10, 0x11))),
        request(0, REGISTER, register("a", mem_size=0x10, phys=0x100000)),            # name taken
        request(0, REGISTER, register("b", mem_size=0x10, phys=0x1800)),              # overlaps a
        request(0, REGISTER, register("c", mem_size=0, ports=(0x11,))),               # port of a
        request(0, REGISTER, register("d", mem_size=0, ports=(0x20, 0x20))),          # listed twice
        request(0, REGISTER, register("e", mem_size=0, ports=(0,))),                  # port 0
        request(0, REGISTER, register("f", mem_size=0x1000, phys=0xFFFFF800)),        # past 4 GiB
        request(0, REGISTER, register("g", mem_size=0x200000)),                       # too large
        request(0, REGISTER, register("")),                                           # empty name
        request(2, OPEN, open_input("a"), FIX_PID),
        request(1, OPEN, open_input("a"), FIX_PID),                                   # pending elsewhere
        request(0, DISCARD, name_field("a")),                                         # being opened
        answer(0),                                                                     # not mapped
        request(0, RENAME, name_field("a") + name_field("")),
        request(0, RENAME, name_field("zz") + name_field("y")),
        request(0, CLOSE, u32(0x11)),
        request(0, READ_PORT, port_input(0x10, 3)[:10]),
    ))
    write("sim_requests", "sizes_and_codes", script(
        1,
        odd_request(0, SNAPSHOT, 4, 1877),
        odd_request(0, REGISTER, 221, 4),
        odd_request(0, CLOSE, 0, 0),
        raw_code(0, 0x85702002, 4, 4, bytes(4)),
        raw_code(0, 0x8570203C, 8, 4, bytes(8)),
        raw_code(0, 0x12345678, 0, 4096),
    ))
    write("sim_requests", "process_gone_ends_openings", script(
        1,
        request(0, REGISTER, register("w1", mem_size=0x1000, phys=0x10000)),
        request(0, REGISTER, register("w0", mem_size=0, phys=0)),
        request(0, REGISTER, register("w2", mem_size=0x1000, phys=0x20000)),
        new_connection(1),
        request(3, OPEN, open_input("w1"), FIX_PID),      # peer 1's second connection: a grant
        request(1, OPEN, open_input("w0"), FIX_PID),      # peer 1's first: open at once
        close_connection(3),                              # hangs up before answering: w1 fails
        close_connection(1),                              # the last of peer 1: w0 stays open
        request(0, OPEN, open_input("w0"), FIX_PID),      # peer 0: still taken
        new_connection(1),                                # peer 1 again, now the third connection
        request(2, OPEN, open_input("w2"), FIX_PID),      # a grant, not answered yet
        process_gone(1),                                  # w0 and the pending w2 end
        request(0, OPEN, open_input("w0"), FIX_PID),      # peer 0 takes w0
        request(1, OPEN, open_input("w1"), FIX_PID),      # peer 2 opens w1
        answer(0x20000000),
        request(1, DETACH, u32(0) + u32(0), FIX_PID),
    ))


# ---- sim_messages -----------------------------------------------------------
SHAPES = [(4, 260), (4, 1878), (8, 8), (8, 1032), (8, 4), (222, 4), (9, 4), (13, 8), (4, 4), (4, 8), (4, 8),
          (10, 8), (14, 4), (18, 4), (8, 4)]


def seeds_sim_messages():
    for k, (in_size, out_size) in enumerate(SHAPES):
        code = 0x85702000 + 4 * k
        data = bytes((i * 7 + k) & 0xFF for i in range(in_size))
        write("sim_messages", "request_%02d" % k, u32(1) + u32(code) + u32(in_size) + u32(out_size) + data)
    write("sim_messages", "mapped", u32(3) + u32(0x11) + u32(0x40000000))
    write("sim_messages", "mapped_too_long", u32(3) + u32(0x11) + u32(0x40000000) + b"\x00")
    write("sim_messages", "request_sizes_disagree", u32(1) + u32(0x85702000) + u32(5) + u32(260) + bytes(4))
    write("sim_messages", "reply_from_a_client", u32(2) + u32(1) + u32(0) + u32(0))
    write("sim_messages", "kind_only", u32(1))


# ---- sim_connection -----------------------------------------------------------
def conn_request(code, data, fixups=0, with_fd=False):
    return bytes([6 if with_fd else 0, code, fixups]) + data


def conn_sized(code, in_size, out_size, data=None):
    data = bytes(in_size) if data is None else data
    return bytes([8, code]) + u16(in_size) + u16(out_size) + bytes([0]) + data


def conn_mapped(address, token_pick=0):
    return bytes([4, token_pick]) + u32(address)


def handle_port(handle, port, width, data=b""):
    return u32(handle) + u16(port) + u32(width) + (data + bytes(4))[:4]


def seeds_sim_connection():
    first = 0x11  # the first opening of the first slot
    write("sim_connection", "grant_answered", bytes([1]) + b"".join([
        conn_request(REGISTER, register("demo", ports=(0x300, 0x301))),
        conn_request(OPEN, open_input("demo"), FIX_PID),
        conn_mapped(0x40000000),
        conn_request(WRITE_PORT, handle_port(first, 0x300, 2, b"\x12\x34")),
        conn_request(READ_PORT, handle_port(first, 0x300, 2)[:10]),
        conn_request(PHYS, u32(first)),
        conn_request(CLOSE, u32(first)),
        conn_request(OPEN, open_input("demo"), FIX_PID),
        conn_mapped(0x40000000, 8),  # the second opening: 0x21
        conn_request(DETACH, u32(0) + u32(0), FIX_PID),
    ]))
    write("sim_connection", "grant_times_out", bytes([0]) + b"".join([
        conn_request(REGISTER, register("demo")),
        conn_request(OPEN, open_input("demo"), FIX_PID),
        conn_mapped(0x40000000),  # late: dropped
        conn_request(SNAPSHOT, u32(0)),
    ]))
    write("sim_connection", "grant_answered_wrongly", bytes([1]) + b"".join([
        conn_request(REGISTER, register("demo")),
        conn_request(OPEN, open_input("demo"), FIX_PID),
        conn_request(SNAPSHOT, u32(0)),
    ]))
    write("sim_connection", "sizes_refused_then_malformed", bytes([1]) + b"".join([
        conn_sized(SNAPSHOT, 4, 4097),
        conn_sized(CLOSE, 4, 8),
        bytes([0, 0xF0]) + u32(0x85702040) + bytes([0]) + bytes(4),
        bytes([5]) + u16(20) + u32(1) + u32(0x85702000) + u32(5) + u32(260) + bytes(4),
        conn_request(CHECK_VERSION, u32(0x200)),
    ]))
    write("sim_connection", "request_with_descriptor", bytes([1]) + conn_request(CHECK_VERSION, u32(0x200), with_fd=True))
    write("sim_connection", "empty_message_ends", bytes([1]) + bytes([7]) + conn_request(CHECK_VERSION, u32(0x200)))


# ---- client_transport ---------------------------------------------------------
def call(code, data, out_size, *messages):
    return u32(code) + bytes([len(data)]) + u16(out_size) + data + b"".join(messages)


def reply(ok, returned, payload=b"", error=None):
    head = bytes([0, ok]) + (bytes([0]) if error is None else bytes([0xFF]) + u32(error))
    return head + u16(returned) + payload


def grant(token, pages, exact=True):
    return bytes([2, token - 1, pages, 0 if exact else 64])


def revoke(token):
    return bytes([4, token - 1])


def seeds_client_transport():
    snapshot_reply = u32(0) + bytes(1874)
    write("client_transport", "reply_full", call(0x85702004, u32(0), 1878, reply(1, 1878, snapshot_reply)))
    write("client_transport", "reply_failed_with_error", call(0x85702000, u32(0x200), 260, reply(0, 0, error=87)))
    write("client_transport", "reply_failed_without_error", call(0x85702020, u32(0x11), 4, reply(0, 0)))
    write("client_transport", "grant_then_reply", call(
        0x8570201C, name_field("demo") + u32(100), 8, grant(1, 1), reply(1, 8, u32(0) + u32(0x11))))
    write("client_transport", "grant_twice_revoke_regrant", call(
        0x8570201C, name_field("demo") + u32(100), 8,
        grant(2, 2), grant(2, 1), revoke(2), grant(2, 1, exact=False), grant(3, 0), reply(1, 8, bytes(8))))
    write("client_transport", "reply_too_long", call(0x85702020, u32(1), 4, reply(1, 5, bytes(5))))
    write("client_transport", "grant_without_descriptor", call(
        0x8570201C, bytes(13), 8, bytes([2 | (1 << 3), 0, 1, 0])))
    write("client_transport", "server_gone", call(0x85702024, u32(1), 8))
    write("client_transport", "empty_message", call(0x85702024, u32(1), 8, bytes([7])))


# ---- snapshot_readers ---------------------------------------------------------
def record(name, irq=5, mem_size=0x1000, phys=0xD0000000, ports=(), open_flag=0, pid=0, lin=0, dev_id=b"",
           in_use=None):
    r = name if isinstance(name, bytes) else name_field(name)
    r += u32(0) + u16(0xFFFF) + u16(irq) + u32(mem_size) + u32(phys)
    r += u32(len(ports) if in_use is None else in_use)
    r += b"".join(u32(p) for p in ports) + bytes(4 * (32 - len(ports)))
    r += dev_id + bytes(65 - len(dev_id))
    r += u32(open_flag) + u32(pid) + u32(lin)
    assert len(r) == 234
    return r


def snapshot(count, records):
    body = u16(count) + b"".join(records)
    return body + bytes(1874 - len(body))


def seeds_snapshot_readers():
    write("snapshot_readers", "empty", snapshot(0, []))
    write("snapshot_readers", "two_devices_one_open", snapshot(2, [
        record("demo", ports=(0x300, 0x301, 0x302, 0x310)),
        record("open", mem_size=0, phys=0, open_flag=1, pid=1234, lin=0x40000000, dev_id=b"card"),
    ]) + u32(1) + u32(31))
    write("snapshot_readers", "full_table", snapshot(8, [record("dev%d" % k, phys=0x1000 * k) for k in range(8)]))
    write("snapshot_readers", "hostile", snapshot(200, [
        record(b"\x1b[2Jabcde", ports=(0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF), in_use=1000, open_flag=2, pid=7,
               dev_id=bytes([0x80 + (i % 64) for i in range(65)])),
        record(b"\\\"\x00\x00\x00\x00\x00\x00\x00", open_flag=0xFFFFFFFF),
    ] + [bytes([0xFF]) * 234] * 6))


# ---- sim_control --------------------------------------------------------------
# The bytes of one control connection. The endpoint knows the devices "card"
# (ports 0x300 and 0x301, 4 KiB of memory) and "abcdefg\xc3".
def lines(*texts):
    return b"".join((t.encode() if isinstance(t, str) else t) + b"\n" for t in texts)


def seeds_sim_control():
    write("sim_control", "state", lines('{"op":"state"}'))
    write("sim_control", "subscribe_poke_peek", lines(
        '{"op":"subscribe","device":"card","port_reads":true,"port_writes":true,'
        '"memory":[{"offset":0,"length":16}]}',
        '{"op":"poke","device":"card","offset":0,"hex":"0102"}',
        '{"op":"peek","device":"card","offset":0,"length":4}',
        '{"op":"port","device":"card","port":768}',
        '{"op":"card","device":"card","memory":8,"value":7,"width":4}',
        '{"op":"answer","id":1,"value":2}'))
    write("sim_control", "nested", lines("[" * 40 + "]" * 40, '{"op":"state"}'))
    write("sim_control", "many_values", lines("[" + "," * 1500 + "]", '{"op":"state"}'))
    write("sim_control", "too_long", lines(
        '{"op":"poke","device":"card","offset":0,"hex":"' + "00" * 1100 + '"}', '{"op":"state"}'))
    write("sim_control", "not_utf8_and_unended",
          lines(b'{"op":"st\xffate"}', b"", b'{"op":', b'{"op":"subscribe","device":"abcdefg\xc3"}') +
          b'{"op":"state"}')
    write("sim_control", "refusals", lines(
        '{"op":"subscribe","device":"card","memory":[{"offset":16,"length":4294967280}]}',
        '{"op":"peek","device":"card","offset":4294967295,"length":1048576}',
        '{"op":"fail","request":"open","status":"nonsense"}',
        '{"op":"delay"}', '{"op":7}', '[]', '"text"'))


if __name__ == "__main__":
    seeds_sim_requests()
    seeds_sim_messages()
    seeds_sim_connection()
    seeds_client_transport()
    seeds_snapshot_readers()
    seeds_sim_control()
