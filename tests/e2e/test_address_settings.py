"""Address settings that cannot be used end the start-up with exit code 1
and a line naming the setting, before any socket is bound or connected."""
import os
import unittest

from hubproc import Hub

CASES = [
    # binary, the line expected
    (os.environ["RELAYHUB_BAD_LOCAL"], '!! RELAY_IP_LOCAL: "::1::" is not an IPv4 or IPv6 address\n'),
    (os.environ["RELAYHUB_BAD_REMOTE"], '!! RELAY_IP_REMOTE: "256.0.0.1" is not an IPv4 or IPv6 address\n'),
    (os.environ["RELAYHUB_MIXED"], '!! RELAY_IP_LOCAL: "127.0.0.1" is IPv4, RELAY_IP_REMOTE: "::1" is IPv6\n'),
]


class AddressSettings(unittest.TestCase):
    def test_an_unusable_address_is_a_start_up_failure_naming_the_setting(self):
        for binary, line in CASES:
            with self.subTest(line=line), Hub(binary) as hub:
                self.assertEqual(hub.exit_code(10), 1, hub.out)
                self.assertIn(line, hub.out)
                self.assertNotIn("waiting for client connection", hub.out)
                self.assertNotIn("connecting to server", hub.out)
                self.assertNotIn(":: bind(", hub.out)
