#!/usr/bin/env python3
"""Every JSON document tarnwickctl writes, checked against the schema shipped for
its command with a real validator: each command on a sample BBS with planted
problems and on a clean one, its dry runs, and its failures (no BBS, a damaged
file, a bad command line), whose error object must match too.

Usage: json_schema_test.py TARNWICKCTL TARNWICK_SAMPLE SCHEMA_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import jsonschema

ctl, sample, schemas = sys.argv[1:4]


def schema(name):
    with open(os.path.join(schemas, f"tarnwickctl-{name}.schema.json")) as f:
        document = json.load(f)
    jsonschema.validators.validator_for(document).check_schema(document)
    return document


def run(name, args, expect_status=None):
    done = subprocess.run([ctl, "--json"] + args, capture_output=True)
    try:
        document = json.loads(done.stdout)
    except ValueError:
        sys.exit(f"{args}: not JSON (status {done.returncode}):\n{done.stdout!r}\n{done.stderr!r}")
    jsonschema.validate(document, schema(name))
    if document.get("exitStatus") != done.returncode:
        sys.exit(f"{args}: exitStatus {document.get('exitStatus')} but status {done.returncode}")
    if expect_status is not None and done.returncode != expect_status:
        sys.exit(f"{args}: status {done.returncode}, expected {expect_status}\n{done.stderr!r}")
    return document


work = tempfile.mkdtemp()
try:
    faulty = os.path.join(work, "faulty")
    clean = os.path.join(work, "clean")
    subprocess.run([sample, faulty, "--users", "40"], check=True, capture_output=True)
    subprocess.run([sample, clean, "--users", "40", "--clean"], check=True, capture_output=True)
    backups = os.path.join(work, "backups")
    os.mkdir(backups)

    for bbs in (clean, faulty):
        b = ["--bbs", bbs]
        # Backups are named to the second: one folder per BBS.
        target = os.path.join(backups, os.path.basename(bbs))
        os.mkdir(target)
        report = run("check", b + ["check"])
        run("list", b + ["list"], 0)
        aliases = run("list", b + ["list", "--format", "json"])["aliases"]
        run("find", b + ["find", aliases[0]["alias"]])
        run("find", b + ["find", "NO SUCH NAME"], 1)
        run("backup", b + ["backup", target], 0)
        run("repair", b + ["repair", "--dry-run"], report["exitStatus"])
        run("acknowledge", b + ["acknowledge"], 0)
        run("check", b + ["check"])
        run("acknowledge", b + ["acknowledge", "--clear"], 0)
        user = run("find", b + ["find", aliases[0]["owner"]])["user"]["realName"]
        run("change", b + ["change", "--dry-run", user, "A NEW NAME"], 0)
        run("delete", b + ["delete", aliases[0]["alias"]], 0)
        run("add", b + ["add", user, aliases[0]["alias"]], 0)
        run("add", b + ["add", user, "SECOND"], 2)
        csv = os.path.join(work, "changes.csv")
        with open(csv, "w") as f:
            f.write(f"change,{user},THIRD\nbogus line\ndelete,,THIRD\n")
        run("import", b + ["import", csv], 2)
        run("repair", b + ["repair"])

    # Failures: no BBS, a damaged alias file, a bad command line.
    nowhere = ["--bbs", os.path.join(work, "none")]
    for name, args in [("check", ["check"]), ("list", ["list"]), ("find", ["find", "X"]),
                       ("backup", ["backup", backups]), ("repair", ["repair"]),
                       ("add", ["add", "A", "B"]), ("change", ["change", "A", "B"]),
                       ("delete", ["delete", "B"]), ("import", ["import", "/nonexistent.csv"]),
                       ("acknowledge", ["acknowledge"])]:
        run(name, nowhere + args, 16)
    damaged = os.path.join(work, "damaged")
    shutil.copytree(clean, damaged)
    with open(os.path.join(damaged, "ALIAS.SL2"), "r+b") as f:
        f.seek(2)
        f.write(b"\0\0")  # record size 0
    d = ["--bbs", damaged]
    assert run("check", d + ["check"], 4)["files"][1]["status"] == "damaged"
    run("list", d + ["list"], 4)
    run("repair", d + ["repair"], 4)
    run("add", d + ["add", "X", "Y"], 4)
    run("error", ["frobnicate"], 64)
    run("error", ["check", "--frob"], 64)
finally:
    shutil.rmtree(work)
print("every document matches its schema")
