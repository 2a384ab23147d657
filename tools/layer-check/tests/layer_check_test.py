#!/usr/bin/env python3
"""Tests of layer-check.py: the tree passes, and each kind of planted arrow fails with its line."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, '..', 'layer-check.py')
RULES = os.path.join(HERE, '..', 'rules')
TOP = os.path.normpath(os.path.join(HERE, '..', '..', '..'))


def run(root, rules=RULES):
    return subprocess.run([sys.executable, CHECK, '--root', root, '--rules', rules],
                          capture_output=True, text=True)


class LayerCheckTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        # A miniature tree with one header in each room.
        for path in ['platform/xp/CThread.h', 'platform/csf/COid.h', 'drivers/IpFpgaHal.h',
                     'server/formats/IpmxCommon.h', 'server/QuorvaleServer.h', 'sim/SimBoard.h',
                     'testing/LogCapture.h', 'tools/qvlctl/Args.h']:
            self.write(path, '#pragma once\n')

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)

    def test_the_project_tree_passes(self):
        result = run(TOP)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_allowed_arrows_pass(self):
        self.write('platform/csf/CDataEngine.cpp', '#include "xp/CThread.h"\n#include "csf/COid.h"\n')
        self.write('drivers/IpFpgaHal.cpp', '#include "formats/IpmxCommon.h"\n#include "xp/CThread.h"\n')
        self.write('server/main.cpp', '#include "sim/SimBoard.h"\n#include "server/QuorvaleServer.h"\n')
        self.write('drivers/tests/IpFpgaHalTest.cpp', '#include "sim/SimBoard.h"\n#include "testing/LogCapture.h"\n')
        self.write('tools/qvlsim/main.cpp', '#include "sim/SimBoard.h"\n')
        result = run(self.root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_forbidden_arrow_fails_naming_the_line(self):
        cases = [
            ('platform/csf/CDataEngine.cpp', 'drivers/IpFpgaHal.h'),
            ('platform/xp/CThread.cpp', 'server/QuorvaleServer.h'),
            ('platform/hw/Seam.cpp', 'sim/SimBoard.h'),
            ('drivers/IpFpgaHal.cpp', 'server/QuorvaleServer.h'),
            ('drivers/i2c/Bus.cpp', 'sim/SimBoard.h'),
            ('sim/models/SimChip.cpp', 'drivers/IpFpgaHal.h'),
            ('sim/SimBoard.cpp', 'formats/IpmxCommon.h'),
            ('server/QuorvaleServer.cpp', 'sim/SimBoard.h'),
            ('server/formats/IpmxCommon.cpp', 'testing/LogCapture.h'),
            ('platform/csf/COid.cpp', 'tools/qvlctl/Args.h'),
        ]
        for including, included in cases:
            with self.subTest(including=including, included=included):
                self.write(including, '// first line\n#include "%s"\n' % included)
                result = run(self.root)
                os.remove(os.path.join(self.root, including))
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn('%s:2: includes "%s"' % (including, included), result.stdout)

    def test_a_planted_include_in_the_real_rules_fails(self):
        # The real tree with one forbidden line planted: the check must notice it.
        planted = os.path.join(self.root, 'tree')
        shutil.copytree(TOP, planted, ignore=shutil.ignore_patterns('build*', '.git', 'node_modules', 'board'))
        target = os.path.join(planted, 'platform', 'xp', 'CThread.cpp')
        with open(target, 'a') as f:
            f.write('#include "server/QuorvaleServer.h"\n')
        result = run(planted)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn('platform/xp/CThread.cpp:', result.stdout)

    def test_a_malformed_rule_is_refused(self):
        rules = os.path.join(self.root, 'bad-rules')
        with open(rules, 'w') as f:
            f.write('platform/* drivers/\n')
        result = run(self.root, rules)
        self.assertEqual(result.returncode, 2)
        self.assertIn('bad-rules:1', result.stderr)


if __name__ == '__main__':
    unittest.main()
