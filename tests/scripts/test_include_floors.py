#!/usr/bin/env python3
"""The include-floor check: its rules over a table of edges, and a run over a small tree where a
known edge passes, a new one fails and a listed edge that is gone is reported."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)
import include_floors  # noqa: E402

# (file, kind, included, breaks a rule)
EDGES = [
    ("source/module/qos_mgr.cpp", '"', "kernel/slab.h", False),
    ("source/module/qos_mgr.cpp", "<", "atomic", False),
    ("source/module/qos_mgr.cpp", "<", "cstring", True),
    ("source/module/qos_mgr.cpp", "<", "sys/socket.h", True),
    ("source/module/qos_mgr.cpp", "<", "fuse_lowlevel.h", True),
    ("source/module/qos_mgr.cpp", '"', "kernel/host/klog.h", True),
    ("source/module/qos_mgr.cpp", '"', "host/lib/fuse_task.h", True),
    ("source/module/qos_mgr.cpp", '"', "source/app/app.h", False),
    ("source/fs/inode.cpp", '"', "source/app/app.h", False),
    ("source/net/fs/reqresp.cpp", '"', "source/app/app.h", False),
    ("source/common/nodes/node.cpp", '"', "source/app/app.h", True),
    ("source/module/qos_mgr.cpp", '"', "source/app/client.h", True),
    ("source/module/qos_mgr.cpp", '"', "source/main/main.h", True),
    ("source/module/qos_mgr.cpp", '"', "source/net/fs/reqresp.h", False),
    ("source/net/fs/reqresp.cpp", '"', "source/module/qos_mgr.h", True),
    ("source/common/nodes/node.cpp", '"', "source/module/nic_detector.h", True),
    ("source/common/nodes/node.cpp", '"', "source/app/config/cfg.h", False),
    ("source/common/nodes/node.cpp", '"', "source/common/net/msg/msg.h", False),
    ("source/common/net/msg/msg.cpp", '"', "source/common/lib/codec.h", False),
    ("source/common/net/msg/msg.cpp", '"', "source/common/nodes/node.h", True),
    ("source/common/storage/entry_info.cpp", '"', "source/os/log.h", False),
    ("source/common/net/msg/storage/oss_msgs.h", '"', "source/common/net/sock/rdma_info.h", False),
    ("source/common/net/msg/storage/oss_msgs.h", '"', "source/common/net/sock/rdma_desc.h", True),
    ("source/common/lib/codec_records.cpp", '"', "source/common/net/sock/nic_addr.h", False),
    ("devcluster/dc_server.cpp", '"', "source/common/net/sock/nic_addr.h", False),
    ("devcluster/dc_server.cpp", '"', "source/lib/bit_stor.h", False),
    ("source/app/client.cpp", '"', "source/module/udp_server.h", False),
    ("source/main/main.cpp", '"', "source/app/client.h", False),
    ("devcluster/dc_server.cpp", '"', "source/common/net/msg/msg.h", False),
    ("devcluster/dc_server.cpp", "<", "sqlite3.h", False),
    ("devcluster/dc_server.cpp", '"', "source/common/net/sock/sock.h", True),
    ("devcluster/dc_server.cpp", '"', "kernel/host/kfault.h", True),
    ("devcluster/dc_server.cpp", "<", "fuse.h", True),
    ("host/lib/proc_bridge.h", "<", "fuse.h", False),
    ("host/lib/proc_bridge.cpp", '"', "kernel/host/kproc.h", False),
    ("host/qeltd.cpp", '"', "tests/support/client_env.h", True),
    ("kernel/slab.cpp", '"', "kernel/host/kfault.h", False),
    ("kernel/slab.h", '"', "kernel/host/kfault.h", True),
    ("kernel/host/kproc.h", '"', "kernel/proc_fs.h", False),
    ("kernel/net.cpp", '"', "source/os/log.h", True),
    ("kernel/sched.cpp", '"', "util/busy_poll.h", False),
    ("kernel/sched.h", '"', "util/busy_poll.h", True),
    ("util/busy_poll.cpp", '"', "kernel/time.h", True),
    ("util/busy_poll.cpp", "<", "sched.h", False),
    ("devcluster/dc_server.cpp", '"', "util/busy_poll.h", False),
    ("source/fs/aio.cpp", '"', "util/busy_poll.h", True),
    ("source/fs/aio.cpp", '"', "kernel/uio_internal.h", True),
    ("devcluster/dc_server.cpp", '"', "kernel/sched_internal.h", True),
    ("kernel/net.cpp", '"', "kernel/sched_internal.h", False),
    ("tests/mount/test_qelt_aio.cpp", '"', "kernel/gup_internal.h", False),
    ("tests/unit/x.cpp", '"', "kernel/host/kfault.h", False),
    ("tests/unit/x.cpp", "<", "fuse.h", True),
]


class Rules(unittest.TestCase):
    def test_edges(self):
        for path, kind, name, breaks in EDGES:
            with self.subTest(edge="%s -> %s" % (path, name)):
                self.assertEqual(include_floors.violation(path, kind, name) is not None, breaks)


class Run(unittest.TestCase):
    def run_check(self, root, known):
        with open(os.path.join(root, "known"), "w") as f:
            f.write("# a comment\n" + "".join(e + "\n" for e in known))
        p = subprocess.run([sys.executable, os.path.join(SCRIPTS, "include_floors.py"), root,
                            os.path.join(root, "known")], capture_output=True, text=True)
        return p.returncode, p.stdout

    def test_known_edges_pass_new_ones_fail_and_gone_ones_are_reported(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "source/net/fs"))
            with open(os.path.join(root, "source/net/fs/reqresp.cpp"), "w") as f:
                f.write('#include "source/net/fs/reqresp.h"\n'
                        '  #  include "source/module/sync_ctx.h"\n'
                        '// #include "source/main/main.h" in a comment is no include\n')
            edge = "source/net/fs/reqresp.cpp -> source/module/sync_ctx.h"
            gone = "source/fs/inode.cpp -> source/main/main.h"

            rc, out = self.run_check(root, [])
            self.assertEqual(rc, 1)
            self.assertIn("NEW:   " + edge, out)
            self.assertNotIn("main.h", out)

            rc, out = self.run_check(root, [edge, gone])
            self.assertEqual(rc, 0, out)
            self.assertIn("known: " + edge, out)
            self.assertIn("gone:  " + gone, out)


if __name__ == "__main__":
    unittest.main()
