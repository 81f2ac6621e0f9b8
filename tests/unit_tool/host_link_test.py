"""The host link is one per machine: a unit asking for it while another unit has it,
from any checkout or test run, waits its turn, and names the holder once it has
waited too long; the holder's stop hands the link on."""
import os
import sys
import tempfile
import threading
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "unit"))

import unit  # noqa: E402


class HostLinkTurns(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.routes = []  # what the host routes to the unit's LAN
        patches = [mock.patch.object(unit, "HOST_LINK_LOCK", os.path.join(self.dir.name, "lock", "host-link")),
                   mock.patch.object(unit, "host_routes_to_unit", lambda: list(self.routes))]
        for p in patches:
            p.start()
            self.addCleanup(p.stop)
        self.addCleanup(self.dir.cleanup)

    def unit(self, name):
        u = unit.Unit(board=os.path.join(self.dir.name, name), host_link=True, log=lambda text: None)
        self.addCleanup(u.stop)
        return u

    def test_a_second_unit_waits_for_the_first_to_stop_and_for_its_route_to_go(self):
        first, second = self.unit("first"), self.unit("second")
        first._take_host_link()
        took = threading.Event()
        waiter = threading.Thread(target=lambda: (second._take_host_link(), took.set()))
        waiter.start()
        self.assertFalse(took.wait(1.5), "the second unit took the link the first holds")
        # The first stops while its link is still routed (a killed holder's namespace
        # goes a moment after it): the second waits on for the route.
        self.routes = ["198.51.100.0/24 dev zu1 proto kernel scope link src 198.51.100.1"]
        first.stop()
        self.assertFalse(took.wait(1.5), "the second unit took the link while the host still routed it")
        self.routes = []
        self.assertTrue(took.wait(5), "the second unit did not take the link once it was free")
        waiter.join()

    def test_waiting_too_long_names_the_holder_or_the_route(self):
        cases = [
            # what keeps the link, text of the refusal
            ("another unit", None, "held by another unit"),
            ("a route left on the host", "198.51.100.0/24 dev zu9 scope link", "dev zu9"),
        ]
        for what, route, named in cases:
            with self.subTest(what):
                holder, late = self.unit("holder"), self.unit("late")
                if route:
                    self.routes = [route]
                else:
                    holder._take_host_link()
                with mock.patch.object(unit, "HOST_LINK_WAIT", 1):
                    with self.assertRaises(unit.HostLinkError) as refused:
                        late._take_host_link()
                self.assertIn(named, str(refused.exception))
                holder.stop()
                self.routes = []


if __name__ == "__main__":
    unittest.main()
