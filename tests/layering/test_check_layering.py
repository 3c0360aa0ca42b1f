#!/usr/bin/env python3
"""The layering check itself: small trees with one planted include each, and the check's
exit status on a copy of a tree that breaks a rule."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_layering  # noqa: E402

# A tree that keeps every rule, one file per folder kind.
CLEAN = {
    "base/system/strm_buf.h": '#include "os/os_file.h"\n',
    "platform/os/os_file.h": "",
    "platform/cli/sqlcli.h": "",
    "platform/dari/dari_pg.h": '#include "postgres.h"\n',
    "platform/setup/gvbsetup.cpp": '#include "svrsys/db_core.h"\n',
    "server/svrsys/db_core.h": '#include "cli/sqlcli.h"\n#include "system/strm_buf.h"\n',
    "server/svrsys/shm/sm_frame.h": '#include "system/strm_buf.h"\n',
    "server/svrsys/layer/ly_table.h": '#include "svrsys/db_core.h"\n',
    "server/svrsys/catalog/ct_state.h": '#include "svrsys/layer/ly_table.h"\n',
    "client/core/gv_connection.h": '#include "system/strm_buf.h"\n',
    "client/raster/rast_records.h": '#include "core/gv_connection.h"\n',
    "server/tendr/tendr_server.h": '#include "svrsys/db_core.h"\n#include "system/strm_buf.h"\n',
    "tests/platform/cli/cli_fixture.h": '#include "cli/sqlcli.h"\n',
    "tests/platform/cli/test_x.cpp": '#include "platform/cli/cli_fixture.h"\n#include <vector>\n',
    "bench/bench_common.h": "",
    "bench/bench_x.cpp": '#include "bench_common.h"\n#include "svrsys/db_core.h"\n',
    "tests/bench/test_bench_x.cpp": '#include "bench_common.h"\n',
}


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as out:
            out.write(text)


class LayeringCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.external = os.path.join(self.tmp.name, "pg")
        make_tree(self.external, {"postgres.h": ""})
        self.tree = os.path.join(self.tmp.name, "tree")

    def tearDown(self):
        self.tmp.cleanup()

    def findings(self, planted):
        make_tree(self.tree, {**CLEAN, **planted})
        return check_layering.check(self.tree, [self.external])

    def test_a_tree_that_keeps_the_rules_is_clean(self):
        self.assertEqual(self.findings({}), [])

    def test_each_planted_include_is_found_with_its_rule(self):
        cases = [
            ("platform/os/os_bad.cpp", '#include "system/strm_buf.h"\n', "platform layer"),
            ("platform/cli/cli_bad.cpp", '#include "svrsys/db_core.h"\n', "platform layer"),
            ("base/system/bad.cpp", '#include "svrsys/db_core.h"\n', "base/system includes no server"),
            ("base/system/bad2.cpp", '#include "core/gv_connection.h"\n', "base/system includes no server"),
            ("server/svrsys/bad.cpp", '#include "core/gv_connection.h"\n', "server code never includes client"),
            ("client/core/bad.cpp", '#include "svrsys/db_core.h"\n', "client never includes the server-side"),
            ("client/core/bad2.cpp", '#include "raster/rast_records.h"\n', "never includes the raster client"),
            ("server/svrsys/db_bad.cpp", '#include "svrsys/layer/ly_table.h"\n', "frame calls up"),
            ("server/svrsys/shm/sm_bad.cpp", '#include "svrsys/db_core.h"\n', "shared memory calls up"),
            ("server/svrsys/shm/sm_bad2.cpp", '#include "svrsys/catalog/ct_state.h"\n', "shared memory calls up"),
            ("server/svrsys/layer/ly_bad.cpp", '#include "svrsys/catalog/ct_state.h"\n', "linked below"),
            ("server/procedures/bad.cpp", '#include "svrsys/db_core.h"\n', "stored procedures run inside"),
            ("server/svrsys/db_bad2.cpp", '#include "tendr/tendr_server.h"\n', "sits above the server library"),
            ("server/svrsys/catalog/ct_bad.cpp", '#include "tendr/tendr_server.h"\n', "sits above the server library"),
            ("server/procedures/bad2.cpp", '#include "tendr/tendr_server.h"\n', "sits above the server library"),
            ("platform/os/os_bad2.cpp", '#include "os_file.h"\n', "does not resolve"),  # a bare name
            ("base/system/bad3.cpp", '#include "nowhere/none.h"\n', "does not resolve"),
            # Only the tests of bench/ find its headers.
            ("tests/platform/cli/test_bad.cpp", '#include "bench_common.h"\n', "does not resolve"),
            ("client/core/strm_buf.h", "", "used twice"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                found = self.findings({path: text})
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])
                self.assertTrue(found[0].startswith(path) or "used twice" in found[0], found[0])
            os.remove(os.path.join(self.tree, path))

    def test_documented_exceptions_pass(self):
        planted = {
            "platform/gse/gse_shape.cpp": '#include "system/strm_buf.h"\n',
            "platform/tendr/tendr.cpp": '#include "tendr/tendr_main.h"\n',
            "server/tendr/tendr_main.h": "",
            "server/tendr/req_bad.cpp": '#include "core/gv_connection.h"\n',
        }
        self.assertEqual(self.findings(planted), [])

    def test_the_program_fails_on_a_planted_include_and_passes_without(self):
        make_tree(self.tree, CLEAN)
        command = [sys.executable, os.path.join(HERE, "check_layering.py"), "--tree", self.tree,
                   "--external", self.external]
        clean = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual(clean.returncode, 0, clean.stdout)
        make_tree(self.tree, {"platform/os/os_bad.cpp": '#include "svrsys/db_core.h"\n'})
        broken = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual(broken.returncode, 1)
        self.assertIn("platform/os/os_bad.cpp:1", broken.stdout)


if __name__ == "__main__":
    unittest.main()
