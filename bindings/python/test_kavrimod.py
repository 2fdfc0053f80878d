"""Tests of the Python binding against a running simulator.

Run under a private simulator, with the library to load named:
    KAVRIMOD_LIBRARY=build/dev/library/libkavrimod.so \
        kavrimod-sim run -- python3 bindings/python/test_kavrimod.py
"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kavrimod  # noqa: E402

LIB = kavrimod.Library()


class BindingTest(unittest.TestCase):
    def tearDown(self):
        for device in LIB.devices():
            if not device.open:
                LIB.discard_device(device.name)

    def test_road_from_register_to_discard(self):
        self.assertTrue(LIB.check_version())
        LIB.register_device("py0", phys_addr=0xD0000, mem_size=4096, irq=5, ports=[0x300, 0x301])
        [info] = LIB.devices()
        self.assertEqual((info.name, info.irq, info.mem_size, info.ports, info.open),
                         ("py0", 5, 4096, [0x300, 0x301], False))
        with LIB.open_device("py0") as dev:
            self.assertEqual(dev.size, 4096)
            dev.write(10, b"hello")
            self.assertEqual(dev.read(10, 5), b"hello")
            dev.write_port(0x301, 0xAB)
            self.assertEqual(dev.read_port(0x301), 0xAB)
            [info] = LIB.devices()
            self.assertEqual((info.open, info.process_id, info.lin_addr), (True, os.getpid(), dev.base))
        LIB.discard_device("py0")
        self.assertEqual(LIB.devices(), [])

    def test_refusals_raise_with_status_and_text(self):
        with self.assertRaises(kavrimod.KavrimodError) as caught:
            LIB.open_device("nothing")
        self.assertEqual(caught.exception.status, 13)
        self.assertEqual(caught.exception.text, "Unknown device")
        self.assertEqual(LIB.error_text(-3), "??? (-3)")

    def test_window_bounds_are_checked_before_touching_memory(self):
        LIB.register_device("py1", phys_addr=0xE0000, mem_size=64)
        with LIB.open_device("py1") as dev:
            with self.assertRaises(ValueError):
                dev.write(60, b"12345")
            with self.assertRaises(ValueError):
                dev.read(-1, 2)

    def test_wait_ended_by_another_thread_and_timeout(self):
        LIB.register_device("py2", phys_addr=0xF0000, mem_size=4096)
        with LIB.open_device("py2") as dev:
            writer = threading.Timer(0.05, dev.write, args=(128, b"\x01\x02\x03\x04"))
            writer.start()
            dev.wait_for_value(128, b"\x01\x02\x03\x04", timeout_ms=20000)
            writer.join()
            started = time.monotonic()
            with self.assertRaises(kavrimod.KavrimodError) as caught:
                dev.wait_for_change(128, b"\x01\x02\x03\x04", timeout_ms=50)
            self.assertEqual(caught.exception.status, 3)
            self.assertGreaterEqual(time.monotonic() - started, 0.05)

    def test_trace_level_and_data(self):
        LIB.trace_level = 1
        self.assertEqual(LIB.trace_level, 1)
        LIB.devices()
        self.assertTrue(LIB.trace_data())
        LIB.trace_flush()
        LIB.trace_level = 0


if __name__ == "__main__":
    unittest.main()
