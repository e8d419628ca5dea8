#!/usr/bin/env python3
# The fio part of bench/run.sh: every figure run RUNS times, interleaved target by target (each
# run goes through all the targets in turn before the next run starts), with the CPU time that
# qeltd and devcluster spent over each run read from /proc (a qd.* target's from the second qeltd,
# the one on /dev/fuse); then the table with medians and min-max of each figure and of its ratio to
# the ceilings, the two FUSE channels side by side.
#   usage: fio_table.py RUN|TABLE ...   (bench/run.sh passes the arguments)
import json
import os
import statistics
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30


def cpu_s(pid):
    """User and system CPU seconds of a process and its threads so far (0 when it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            rest = f.read().rsplit(")", 1)[1].split()
        return (int(rest[11]) + int(rest[12])) / TICK
    except (OSError, ValueError, IndexError):
        return 0.0


def drop_page_cache():
    # Reads then start from the file system under test, not from what the write left in the
    # host's page cache (tmpfs keeps its pages: they are the file).
    subprocess.run(["sync"])
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("1\n")


def job_name(target):
    # Targets may share a directory of the cluster (q.raid0 and qd.raid0, through two mounts): each
    # names its files apart ("b.q-raid0.0.0").
    return "b." + target.replace(".", "-")


def fio(work, d, name, rw, jobs, size, secs):
    args = ["fio", "--name=" + job_name(name), "--directory=" + d, "--rw=" + rw, "--numjobs=%d" % jobs, "--size=" + size,
            "--ioengine=psync", "--group_reporting", "--output-format=json"]
    if rw == "randread":
        args += ["--bs=4k", "--time_based", "--runtime=%d" % secs, "--randrepeat=0"]
    else:
        args += ["--bs=1M"]
    if rw == "write":
        args += ["--end_fsync=1"]
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        with open(os.path.join(work, "fio.err"), "a") as f:
            f.write("%s: %s\n%s\n" % (d, " ".join(args), r.stderr[-2000:]))
        return None
    j = json.loads(r.stdout[r.stdout.index("{"):])["jobs"][0]
    side = j["write" if rw == "write" else "read"]
    return {"mbs": side["bw_bytes"] / 1e6, "iops": side["iops"], "bytes": side["io_bytes"], "ios": side["total_ios"]}


def run(argv):
    # RUN WORK RESULTS RUNS SECS SEQ_SIZE QELTD_PID[,DEVICE_QELTD_PID] DC_PID GROUPS NAME=DIR...
    work, out, runs, secs, seq = argv[0], argv[1], int(argv[2]), int(argv[3]), argv[4]
    qpids = [int(p) for p in argv[5].split(",")]
    dpid = int(argv[6])
    groups = [int(g) for g in argv[7].split(",")]
    targets = [a.split("=", 1) for a in argv[8:]]
    seq_mib = int(seq[:-1]) * (1024 if seq.endswith("G") else 1)
    res = []
    for jobs in groups:
        size = "%dM" % (seq_mib // jobs)
        for r in range(runs):
            for name, d in targets:
                qpid = qpids[-1] if name.startswith("qd.") else qpids[0]
                for rw in ("write", "read", "randread"):
                    if rw != "write":
                        drop_page_cache()
                    q0, d0, t0 = cpu_s(qpid), cpu_s(dpid), time.time()
                    f = fio(work, d, name, rw, jobs, size, secs)
                    q1, d1 = cpu_s(qpid), cpu_s(dpid)
                    key = {"write": "w", "read": "r", "randread": "rr"}[rw] + str(jobs)
                    rec = {"target": name, "fig": key, "run": r, "wall": time.time() - t0}
                    if f:
                        rec.update(f)
                        rec["qcpu"], rec["dcpu"] = q1 - q0, d1 - d0
                    res.append(rec)
                    print("  %-10s %-4s run %d: %s" % (name, key, r + 1,
                          "failed" if not f else ("%.0f MB/s" % f["mbs"] if rw != "randread" else "%.0f IOPS" % f["iops"])),
                          file=sys.stderr, flush=True)
                for p in os.listdir(d):
                    if p.startswith(job_name(name) + "."):
                        os.unlink(os.path.join(d, p))
    with open(out, "w") as f:
        json.dump(res, f)


def med(v):
    return statistics.median(v) if v else None


def fmt(v, digits=0):
    if not v:
        return "n/a"
    m = statistics.median(v)
    s = "%.*f" % (digits, m)
    if len(v) > 1:
        s += " (%.*f-%.*f)" % (digits, min(v), digits, max(v))
    return s


def table(argv):
    # TABLE RESULTS DATA_PATH META FACTS (a JSON object of what the footer names) [RTT [META_DEVICE]]
    res = json.load(open(argv[0]))
    # bench_loopback_rtt: "rtt JOBS ROUND_TRIPS_PER_SECOND US_PER_ROUND_TRIP" a line.
    rtt = {}
    if len(argv) > 4 and os.path.exists(argv[4]):
        for l in open(argv[4]).read().splitlines():
            f = l.split()
            if len(f) == 4 and f[0] == "rtt":
                rtt[int(f[1])] = (float(f[2]), float(f[3]))
    dp = [l for l in open(argv[1]).read().splitlines() if len(l.split()) >= 8] if os.path.exists(argv[1]) else []
    meta = open(argv[2]).read().splitlines() if os.path.exists(argv[2]) else []
    # bench_mount_meta once more with its qeltd on /dev/fuse: its lines by figure.
    meta_dev = {}
    if len(argv) > 5 and os.path.exists(argv[5]):
        for l in open(argv[5]).read().splitlines():
            f = l.split()
            if len(f) == 17 and f[0] == "meta":
                meta_dev[f[1]] = [float(x) for x in f[3:]]
    facts = json.load(open(argv[3]))

    def vals(target, fig, what="fig"):
        out = []
        for r in res:
            if r["target"] != target or r["fig"] != fig or "mbs" not in r:
                continue
            if what == "fig":
                out.append(r["iops"] if fig.startswith("rr") else r["mbs"])
            elif what == "qcpu":
                out.append(r["qcpu"])
            elif what == "dcpu":
                out.append(r["dcpu"])
            elif what == "bytes":
                out.append(r["bytes"])
            elif what == "ios":
                out.append(r["ios"])
        return out

    def ratios(a, b, fig):
        """Run by run: the ratio of a's run i to b's run i, the two taken back to back."""
        ra = {r["run"]: (r["iops"] if fig.startswith("rr") else r["mbs"]) for r in res
              if r["target"] == a and r["fig"] == fig and "mbs" in r}
        rb = {r["run"]: (r["iops"] if fig.startswith("rr") else r["mbs"]) for r in res
              if r["target"] == b and r["fig"] == fig and "mbs" in r}
        return [ra[k] / rb[k] for k in ra if k in rb and rb[k] > 0]

    def cpu(target, fig, who):
        c, b, n = vals(target, fig, who), vals(target, fig, "bytes"), vals(target, fig, "ios")
        if not c:
            return "-"
        per_gib = [ci / (bi / GIB) * 1e3 for ci, bi in zip(c, b) if bi]
        per_req = [ci / ni * 1e6 for ci, ni in zip(c, n) if ni]
        if fig.startswith("rr"):
            return "%.0f us/req" % med(per_req)
        return "%.0f ms/GiB, %.0f us/req" % (med(per_gib), med(per_req))

    # bench_data_path: "op KiB targets mode threads path raw ratio ..." in MiB/s; chunk-file runs.
    def lib(op, layout, jobs):
        want = {"raid0": "4", "mirror": "mirror"}[layout]
        for l in dp:
            f = l.split()
            if len(f) >= 8 and f[0] == op and f[1] == "1024" and f[2] == want and f[3] == "files" and f[4] == str(jobs):
                mb = 1048576 / 1e6
                return float(f[5]) * mb, float(f[6]) * mb
        return None, None

    targets = {r["target"] for r in res}
    print("| figure | jobs | layout | mode | qelt (ring) | pass-through | qelt (ring)/pass-through | qelt (device) "
          "| qelt (device)/pass-through | pass-through cache=never | qelt (ring)/cache=never | tmpfs | library | raw TCP "
          "| library/raw TCP | limit: loopback round trip | qeltd CPU (ring) | qeltd CPU (device) | devcluster CPU |")
    print("| --- | --- | --- | --- |" + " ---: |" * 15)
    rows = [("sequential write 1M (MB/s)", "w", "write"), ("sequential read 1M (MB/s)", "r", "read"),
            ("random read 4k (IOPS)", "rr", None)]
    has = lambda t, fig: t in targets and any(r["target"] == t and r["fig"] == fig for r in res)
    for jobs in (1, 4):
        for name, k, op in rows:
            fig = "%s%d" % (k, jobs)
            for layout in ("raid0", "mirror"):
                for mode, tag in (("uncached", "q"), ("page cache", "pc")):
                    t = "%s.%s" % (tag, layout)
                    # The /dev/fuse channel's mount of the same directory, where it ran.
                    td = "qd.%s" % layout if tag == "q" else None
                    if not has(t, fig) and not (td and has(td, fig)):
                        continue
                    dev = td and has(td, fig)
                    # The limit and devcluster's CPU: the ring's run, the device's where it ran alone.
                    tl = t if has(t, fig) else td
                    lv, raw = lib(op, layout, jobs) if op and mode == "uncached" else (None, None)
                    limit = "-"
                    if k == "rr" and jobs in rtt:
                        limit = "%.0f IOPS (%.1f us, mount %.2f of it)" % (
                            rtt[jobs][0], rtt[jobs][1], med(vals(tl, fig)) / rtt[jobs][0] if vals(tl, fig) else 0)
                    print("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                        name, jobs, "RAID0 x4" if layout == "raid0" else "mirror x2", mode, fmt(vals(t, fig)),
                        fmt(vals("pt", fig)), fmt(ratios(t, "pt", fig), 2),
                        fmt(vals(td, fig)) if dev else "-", fmt(ratios(td, "pt", fig), 2) if dev else "-",
                        fmt(vals("ptn", fig)), fmt(ratios(t, "ptn", fig), 2), fmt(vals("tmpfs", fig)),
                        "%.0f" % lv if lv else "-", "%.0f" % raw if raw else "-",
                        "%.2f" % (lv / raw) if lv and raw else "-", limit, cpu(t, fig, "qcpu"),
                        cpu(td, fig, "qcpu") if dev else "-", cpu(tl, fig, "dcpu")))
    # bench_mount_meta: "meta NAME UNIT qelt(med min max) pt(med min max) ratio(med min max) q-fuse pt-fuse
    # server-requests qeltd-us devcluster-us", all per operation; the /dev/fuse run's qelt beside the
    # ring's, its ratio to the pass-through of its own run.
    rng = lambda a, b, c, d=0: "%.*f (%.*f-%.*f)" % (d, a, d, b, d, c)
    for l in meta:
        f = l.split()
        if len(f) != 17 or f[0] != "meta":
            continue
        v = [float(x) for x in f[3:]]
        dv = meta_dev.get(f[1])
        print("| %s (%s, 5000 files) | 1 | - | uncached | %s | %s | %s | %s | %s | - | - | - | - | - | - | - | %.0f us/op, FUSE "
              "requests/op %.3f (pass-through %.3f) | %s | %.0f us/op, server requests/op %.3f |" % (
                  f[1].replace("_", " "), f[2], rng(v[0], v[1], v[2]), rng(v[3], v[4], v[5]),
                  rng(v[6], v[7], v[8], 2), rng(dv[0], dv[1], dv[2]) if dv else "-",
                  rng(dv[6], dv[7], dv[8], 2) if dv else "-", v[12], v[9], v[10],
                  "%.0f us/op, FUSE requests/op %.3f" % (dv[12], dv[9]) if dv else "-", v[13], v[11]))
    # The mounts up and nothing asked of them (the footer's idle line).
    if "idle_q" in facts:
        print("| idle, %d s | - | - | one uncached mount each | - | - | - | - | - | - | - | - | - | - | - | - | %.2f %% of a core | %s "
              "| %.2f %% of a core |" % (facts["idle_s"], facts["idle_q"],
                                         "%.2f %% of a core" % facts["idle_qd"] if "idle_qd" in facts else "-", facts["idle_d"]))
    print()
    for line in footer(facts, dp):
        print(line)


def footer(facts, dp):
    out = []
    out.append("Figures: median of %d runs, (min-max) beside it; a ratio is taken run by run between two targets measured "
               "one after the other, then its median and min-max. MB/s = 10^6 bytes per second, as fio prints them." % facts["runs"])
    out.append("fio %s, psync, buffered (no O_DIRECT). Sequential: 1 MiB requests, one file of %s at 1 job, %s files of "
               "%s at 4 jobs, written to new files and ended by one fsync per file inside the timed run, then read back "
               "after the host's page cache was dropped (echo 1 > drop_caches; tmpfs and qelt's page-cache mode keep their "
               "own pages). Random: 4 KiB reads over the same files for %d s per run." % (
                   facts["fio"], facts["seq"], 4, facts["seq4"], facts["secs"]))
    out.append("Mount: `mount -t qelt` of devcluster on loopback in the client's default configuration (extended "
               "attributes off: a third mount with them on set the test directories' layouts, then went), chunk files and "
               "namespace on tmpfs; devcluster's busy_poll_us %s. "
               "RAID0 x4: four targets on two storage servers, 256 KiB chunks uncached, 1 MiB in page-cache mode; "
               "mirror x2: one mirror group of two targets on two servers, 1 MiB chunks." % facts["busy_poll"])
    chan = {"ring": "FUSE over io_uring (ring queues)", "device": "/dev/fuse"}
    out.append("Channels: qelt (ring) is the mounts above served by one qeltd at its default channel setting, its "
               "uncached mount on %s here; qelt (device) the same uncached mount of the same directories through a second "
               "qeltd started with QELT_FUSE_CHANNEL=device, on %s here (each one's `qeltd fuse-requests`); the page-cache "
               "and mirror rows are the first qeltd's alone." % (
                   chan.get(facts.get("chan_q"), "an unknown channel"), chan.get(facts.get("chan_qd"), "an unknown channel")))
    out.append("Pass-through: libfuse's passthrough_ll example built in this run from /usr/share/doc/libfuse3-dev/examples, "
               "over tmpfs, at its defaults (-o allow_other,default_permissions: the kernel's page and attribute caches on); "
               "cache=never: the same with cache=never (every read and write goes to the server, as qelt's uncached mode).")
    out.append("Library: bench_data_path's 1 MiB requests against chunk files on tmpfs in its own cluster (1 MiB chunks, "
               "RAID0 over 4 targets, mirror over 4 groups), one thread; raw TCP: a loopback stream of the same request "
               "size (bench_data_path, MiB/s converted). '-' in those columns: the library has no page cache (page-cache "
               "rows), runs one thread (4-job rows) and no 4 KiB random reads, so there is nothing of its own to set beside "
               "those rows." if dp else "Library and raw TCP: bench_data_path did not run (see its log in the work directory).")
    out.append("Limit: bench_loopback_rtt, a bare TCP round trip on 127.0.0.1 per job (64 bytes out, 4 KiB back, "
               "blocking calls, nothing else), as many connections as fio jobs, over as many seconds as a random-read "
               "run: each 4 KiB read through the mount needs at least one such round trip to a storage server, plus "
               "the FUSE round trip to qeltd.")
    out.append("CPU: user+system time of qeltd and devcluster over each run (/proc/PID/stat), per GiB moved and per fio "
               "request, median of the runs; qeltd's peak RSS over the whole run: %s." % facts["rss"])
    out.append(facts["idle"])
    try:
        cc = open("/proc/sys/net/ipv4/tcp_congestion_control").read().strip()
    except OSError:
        cc = "unknown"
    try:
        hp = int(open("/sys/module/haltpoll/parameters/guest_halt_poll_ns").read())
        halt = "guest halt polling up to %d us" % (hp // 1000) if hp else "guest halt polling off (idle CPUs halt at once)"
    except (OSError, ValueError):
        halt = "no guest halt polling module"
    out.append("Machine: %d CPUs, %s, TCP congestion control %s, load average before the run %s." % (
        os.cpu_count(), halt, cc, facts["load"]))
    out.append("Metadata: bench_mount_meta in its own devcluster (one metadata mirror group, one target) and "
               "pass-through example at its defaults, one fresh directory per round: create = open(O_CREAT|O_EXCL) + close "
               "of 5000 empty files, stat warm (500 names at a time, each slice timed right after an untimed first pass, "
               "so that every name is within both file systems' 1 s validity), stat again after echo 2 > drop_caches "
               "(the host's dentries and inodes), 20 listings (entries/s), unlink once every name's 1 s validity ran "
               "out on both (each unlink looks its name up again). FUSE requests: over one untimed pass, qeltd's own counts "
               "(either channel) and the pass-through's reads of /dev/fuse under strace (slower, so its 1 s entry and "
               "attribute timeouts expire in it that the timed passes keep); server requests: those the cluster's servers answered; CPU per "
               "operation of qeltd and of devcluster (the benchmark's own threads but the calling one). "
               "qelt (device): the same benchmark run again with QELT_FUSE_CHANNEL=device for its qeltd, its ratio to "
               "the pass-through of that run.")
    out.append("Goal: mount/pass-through >= 0.90 on every row, library/raw TCP >= 0.90.")
    return out

if __name__ == "__main__":
    {"RUN": run, "TABLE": table}[sys.argv[1]](sys.argv[2:])
