"""A fleet's crash history: every upload of every device's crash log in one
store; what is new, what came back, how much of the fleet it hits.

  qelcppterminatehandler-history [--db DB] ingest [--device ID] [--uploaded TIME] [--release NAME]
                                 [--debug-dir DIR]... [--sysroot DIR]... [--frames N] [--skip REGEX]... LOG...
  qelcppterminatehandler-history [--db DB] releases MANIFEST
  qelcppterminatehandler-history [--db DB] report [--json]
  qelcppterminatehandler-history [--db DB] fleet [--json]
  qelcppterminatehandler-history [--db DB] resolve GROUP_ID RELEASE
  qelcppterminatehandler-history [--db DB] html OUT.html
  qelcppterminatehandler-history [--db DB] regroup [--debug-dir DIR]... [--sysroot DIR]... [--frames N]
                                 [--skip REGEX]...

DB is an SQLite file (crash-history.sqlite in the current directory by
default) or a postgresql:// URL (Debian's python3-psycopg). Each LOG is one
upload of one device's whole crash log (the device: the file's name without
.log, or --device); a log sent again adds only the reports it did not hold
before. Reports are symbolized and signed as qelcppterminatehandler-triage
does, by the rules the store was first given; regroup signs every stored
report again by new rules or with new debug files. --json prints JSON Lines.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import sys
from typing import List, Optional, Tuple

from . import cli, history, history_page, history_store, symbols

PROGRAM = "qelcppterminatehandler-history"
DEFAULT_DB = "crash-history.sqlite"
BUILD_ID = re.compile(r"[0-9a-fA-F]+")


def timestamp(value: str) -> str:
    """ISO 8601 to the store's form: UTC, to the second (no zone: UTC)."""
    try:
        moment = datetime.datetime.fromisoformat(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO 8601 time: {value}")
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parser() -> cli.Parser:
    top = cli.Parser(prog=PROGRAM, description=__doc__.split("\n\n")[0])
    top.add_argument("--db", default=DEFAULT_DB, metavar="DB")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def signing_options(command: cli.Parser) -> None:
        command.add_lookup_options()
        command.add_argument("--frames", type=cli.positive, metavar="N")
        command.add_argument("--skip", action="append", type=cli.regular_expression, metavar="REGEX")

    ingest = commands.add_parser("ingest", help="store uploads of devices' crash logs")
    ingest.add_argument("--device", metavar="ID")
    ingest.add_argument("--uploaded", type=timestamp, metavar="TIME")
    ingest.add_argument("--release", metavar="NAME")
    signing_options(ingest)
    ingest.add_argument("logs", nargs="+", metavar="LOG")
    releases = commands.add_parser("releases", help="name the releases and their binaries' build IDs")
    releases.add_argument("manifest", metavar="MANIFEST")
    for name, what in (("report", "the groups, most frequent first"), ("fleet", "per release, the crash-free share")):
        command = commands.add_parser(name, help=what)
        command.add_argument("--json", action="store_true")
    resolve = commands.add_parser("resolve", help="mark a group fixed in a release")
    resolve.add_argument("group", metavar="GROUP_ID")
    resolve.add_argument("release", metavar="RELEASE")
    page = commands.add_parser("html", help="write the history as one self-contained page")
    page.add_argument("out", metavar="OUT.html")
    regroup = commands.add_parser("regroup", help="sign the stored reports again")
    signing_options(regroup)
    return top


def read_log(log: str) -> Optional[bytes]:
    """The log's bytes, or None after one line that says why not."""
    stream = cli.open_log(PROGRAM, log)
    if stream is None:
        return None
    try:
        with stream:
            data = stream.read()
    except OSError as error:
        print(f"{PROGRAM}: cannot read {log}: {error.strerror}", file=sys.stderr)
        return None
    if history.is_binary(data):
        print(f"{PROGRAM}: {log} is not a crash log (binary data): nothing of it stored", file=sys.stderr)
        return None
    return data


def device_of(log: str) -> str:
    name = os.path.basename(log)
    return name[: -len(".log")] if name.endswith(".log") and len(name) > len(".log") else name


def ingest(store: history_store.Store, arguments) -> int:
    if arguments.device is None and "-" in arguments.logs:
        raise UsageError("standard input (-) needs --device")
    rules = history_store.signing_rules(store, arguments.frames, arguments.skip)
    uploaded = arguments.uploaded or now()
    signing = history.Signing(PROGRAM, arguments.debug_dir, arguments.sysroot, rules)
    status, uploads, added, devices = 0, 0, 0, set()
    try:
        for log in arguments.logs:
            data = read_log(log)
            if data is None:
                status = 1
                continue
            device = history.clean_text(arguments.device or device_of(log))
            try:
                added += history_store.ingest_upload(store, signing, rules, device, uploaded,
                                                     history.clean_text(arguments.release), data)
            except (history_store.StoreError, *store.errors) as error:
                print(f"{PROGRAM}: {log}: nothing of it stored: {error}", file=sys.stderr)
                status = 1
                continue
            uploads += 1
            devices.add(device)
    finally:
        signing.close()
    print(f"{uploads} uploads from {len(devices)} devices: {added} reports added")
    return status


def read_manifest(path: str) -> List[Tuple[str, List[str]]]:
    """Releases oldest first: a name, then its binaries' build IDs, a line
    each; blank lines and lines starting with # are left out."""
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().splitlines()
    except OSError as error:
        raise history_store.StoreError(f"cannot read {path}: {error.strerror}")
    manifest = []
    for number, line in enumerate(lines, 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        name, build_ids = history.clean_text(words[0]), words[1:]
        bad = [word for word in build_ids if not BUILD_ID.fullmatch(word)]
        if bad:
            raise history_store.StoreError(f"{path}:{number}: not a build ID: {history.clean_text(bad[0])}")
        if name == history_store.UNKNOWN:
            raise history_store.StoreError(f"{path}:{number}: {name} names the reports of no release")
        manifest.append((name, [word.lower() for word in build_ids]))
    return manifest


def fit(text: str, width: int) -> str:
    return text if len(text) <= width else text[: max(width - 1, 0)] + "…"


def report_table(groups: List[dict], width: int) -> List[str]:
    release_width = max([len("release")] + [len(g["first_release"]) for g in groups])
    head = f"{'id':<12} {'state':<9} {'count':>6} {'devices':>7} {'first seen':<10} {'last seen':<10} " \
           f"{'release':<{release_width}} "
    lines = [head + "signature"]
    room = max(width - len(head), 30)
    for g in groups:
        state = g["state"] + (f" +{g['residue']}" if g["residue"] else "")
        lines.append(f"{g['id']:<12} {state:<9} {g['count']:>6} {g['devices']:>7} {g['first_seen'][:10]:<10} "
                     f"{g['last_seen'][:10]:<10} {g['first_release']:<{release_width}} {fit(g['signature'], room)}")
    return lines


def fleet_table(rows: List[dict]) -> List[str]:
    width = max([len("release")] + [len(r["release"]) for r in rows])
    lines = [f"{'release':<{width}} {'devices':>7} {'crashed':>7} {'crash-free':>10} {'reports':>7}"]
    for r in rows:
        share = f"{r['crash_free']:.1%}" if r["crash_free"] is not None else "-"
        lines.append(f"{r['release']:<{width}} {r['devices']:>7} {r['crashed_devices']:>7} {share:>10} "
                     f"{r['reports']:>7}")
    return lines


def print_json_lines(items: List[dict]) -> None:
    for item in items:
        print(json.dumps(item, ensure_ascii=False))


def write_page(path: str, text: str) -> None:
    """Whole or not at all: a reader never sees half a page."""
    temporary = f"{path}.{os.getpid()}.tmp"
    try:
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temporary, path)
    except OSError as error:
        remove_quietly(temporary)
        raise history_store.StoreError(f"cannot write {path}: {error.strerror}")


def remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


class UsageError(Exception):
    pass


def run(arguments) -> int:
    store = history_store.open_store(arguments.db)
    try:
        if arguments.command == "ingest":
            return ingest(store, arguments)
        if arguments.command == "releases":
            manifest = read_manifest(arguments.manifest)
            history_store.set_releases(store, manifest)
            print(f"{len(history_store.release_order(store))} releases known; "
                  f"{sum(len(ids) for _, ids in manifest)} build IDs in {arguments.manifest}")
        elif arguments.command == "report":
            groups = history_store.groups(store)
            if arguments.json:
                print_json_lines(groups)
            else:
                print("\n".join(report_table(groups, shutil.get_terminal_size((120, 24)).columns)))
        elif arguments.command == "fleet":
            rows = history_store.fleet(store)
            if arguments.json:
                print_json_lines(rows)
            else:
                print("\n".join(fleet_table(rows)))
        elif arguments.command == "resolve":
            history_store.resolve(store, arguments.group, arguments.release)
            print(f"{arguments.group} resolved in {arguments.release}")
        elif arguments.command == "html":
            page = history_page.render(history_store.groups(store), history_store.fleet(store),
                                       history_store.daily_counts(store))
            write_page(arguments.out, page)
        elif arguments.command == "regroup":
            stored = history_store.signing_rules(store, None, None)
            rules = history.Rules(arguments.frames or stored.frames,
                                  arguments.skip if arguments.skip is not None else stored.skips)
            signing = history.Signing(PROGRAM, arguments.debug_dir, arguments.sysroot, rules)
            try:
                before, after = history_store.regroup(store, signing, rules)
            finally:
                signing.close()
            print(f"regrouped: {before} groups before, {after} now")
        return 0
    except store.errors as error:
        raise history_store.StoreError(f"cannot use {store.where}: {error}")
    finally:
        store.close()


def main() -> int:
    top = parser()
    arguments = top.parse_args()
    try:
        return run(arguments)
    except UsageError as error:
        return cli.fail(PROGRAM, error)
    except history_store.StoreError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    except symbols.ToolError as error:
        return cli.fail(PROGRAM, error)
    except BrokenPipeError:
        return 1
