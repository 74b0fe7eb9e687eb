"""qelcppterminatehandler-history: a fleet's crash history, every upload of
every device's crash log in one store."""

import argparse
import datetime
import json
import os
import re
import shutil
import sys
from typing import List, Optional, Tuple, Type

from . import cli, history, history_page, history_store

PROGRAM = "qelcppterminatehandler-history"
DEFAULT_DB = "crash-history.sqlite"
BUILD_ID = re.compile(r"[0-9a-fA-F]+")

DESCRIPTION = f"""\
A fleet's crash history: every upload of every device's crash log in one
store; what is new, what came back, how much of the fleet it hits.

The store (--db) is an SQLite file ({DEFAULT_DB} in the current directory
by default) or a postgresql:// URL (needs Debian's python3-psycopg). Each
LOG given to ingest is one upload of one device's whole crash log (the
device: the file's name without .log, or --device): a log sent again adds
only the reports it did not hold before. Reports are symbolized and signed
as qelcppterminatehandler-triage does, by the rules the store was first
given (--frames, --skip, --skip-file); regroup signs every stored report
again, by new rules or with new debug files. A MANIFEST names releases
oldest first, a line each: the release's name, then its binaries' build
IDs."""

EPILOG = f"""\
output formats:
  report, fleet          a table for people; --json: JSON Lines (report: one object per
                         group, most frequent first; fleet: one per release, oldest first,
                         then unknown)
  html OUT.html          one self-contained page: it fetches nothing
  Text from devices is UTF-8 whatever the locale, a byte that is not UTF-8 as U+FFFD.

{cli.LOOKUP_ENVIRONMENT}

exit status:
  0  done
  1  some log or the store could not be read or written (the other logs went in)
  2  usage error, or llvm-symbolizer missing"""


def timestamp(value: str) -> str:
    """ISO 8601 to the store's form: UTC, to the second (no zone: UTC)."""
    try:
        # Python before 3.11 does not read the "Z" of UTC itself.
        moment = datetime.datetime.fromisoformat(value[:-1] + "+00:00" if value.endswith(("Z", "z")) else value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO 8601 time: {value}")
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parser() -> cli.Parser:
    top = cli.Parser(prog=PROGRAM, description=DESCRIPTION, epilog=EPILOG)
    top.add_argument("--db", default=DEFAULT_DB, metavar="DB",
                     help=f"an SQLite file (default {DEFAULT_DB}) or a postgresql:// URL")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def signing_options(command: cli.Parser) -> None:
        command.add_lookup_options()
        command.add_argument("--frames", type=cli.positive, metavar="N",
                             help="functions in a signature after its type (the store's own: at first 3)")
        command.add_argument("--skip", action="append", type=cli.regular_expression, metavar="REGEX",
                             help="also skip the functions whose normalized name this regular expression finds")
        command.add_argument("--skip-file", action="append", default=[], metavar="FILE",
                             help="also skip by each regular expression of FILE, one a line")

    ingest = commands.add_parser("ingest", help="store uploads of devices' crash logs")
    ingest.add_argument("--device", metavar="ID", help="the device that sent the logs (default: each log's "
                        "file name without its directory and .log)")
    ingest.add_argument("--uploaded", type=timestamp, metavar="TIME",
                        help="when the logs were uploaded, ISO 8601 (default: now; no zone: UTC)")
    ingest.add_argument("--release", metavar="NAME", help="the release the device runs, as its update system "
                        "knows (default: the release of its log's last report)")
    signing_options(ingest)
    ingest.add_argument("logs", nargs="+", metavar="LOG", help='a device\'s whole crash log, one upload; "-" is '
                        "standard input (with --device)")
    releases = commands.add_parser("releases", help="name the releases and their binaries' build IDs")
    releases.add_argument("manifest", metavar="MANIFEST")
    for name, what in (("report", "the groups, most frequent first"), ("fleet", "per release, the crash-free share")):
        command = commands.add_parser(name, help=what)
        command.add_argument("--json", action="store_true", help="print JSON Lines instead of the table")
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
        cli.note(PROGRAM, f"cannot read {log}: {error.strerror}")
        return None
    if history.is_binary(data):
        cli.note(PROGRAM, f"{log} is not a crash log (binary data): nothing of it stored")
        return None
    return data


def device_of(log: str) -> str:
    name = os.path.basename(log)
    return name[: -len(".log")] if name.endswith(".log") and len(name) > len(".log") else name


def skips_of(arguments: argparse.Namespace) -> Optional[List[str]]:
    """The skip patterns given (None: none given)."""
    return cli.skip_patterns(arguments.skip, arguments.skip_file)


def ingest(store: history_store.Store, arguments: argparse.Namespace) -> int:
    logs = cli.log_paths(PROGRAM, arguments.logs, expand_directories=False)
    if arguments.device is None and cli.STANDARD_INPUT in logs:
        raise cli.UsageError("standard input (-) needs --device")
    rules = history_store.signing_rules(store, arguments.frames, skips_of(arguments))
    uploaded = arguments.uploaded or now()
    signing = history.Signing(PROGRAM, arguments.debug_dir, arguments.sysroot, rules)
    status, uploads, added, devices = cli.EXIT_OK, 0, 0, set()
    device_of_log = {log: history.clean_text(arguments.device or device_of(log)) for log in logs}
    upload_failures: Tuple[Type[Exception], ...] = (history_store.StoreError, *store.errors)
    try:
        ingest = history_store.Ingest(store, signing, rules, list(device_of_log.values()))
        for log in logs:
            data = read_log(log)
            if data is None:
                status = cli.EXIT_UNREADABLE
                continue
            device = device_of_log[log]
            try:
                added += ingest.upload(device, uploaded, history.clean_text(arguments.release), data)
            except upload_failures as error:
                cli.note(PROGRAM, f"{log}: nothing of it stored: {error}")
                status = cli.EXIT_UNREADABLE
                continue
            uploads += 1
            devices.add(device)
    finally:
        signing.close()
    out([f"{uploads} uploads from {len(devices)} devices: {added} reports added"])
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
    head = f"{'id':<10} {'state':<9} {'count':>6} {'devices':>7} {'residue':>7} {'first seen':<10} " \
           f"{'last seen':<10} {'release':<{release_width}} "
    lines = [head + "signature"]
    room = max(width - len(head), 30)
    for g in groups:
        lines.append(f"{g['id']:<10} {g['state']:<9} {g['count']:>6} {g['devices']:>7} {g['residue']:>7} "
                     f"{g['first_seen'][:10]:<10} {g['last_seen'][:10]:<10} {g['first_release']:<{release_width}} "
                     f"{fit(g['signature'], room)}")
    return lines


def fleet_table(rows: List[dict]) -> List[str]:
    width = max([len("release")] + [len(r["release"]) for r in rows])
    lines = [f"{'release':<{width}} {'devices':>7} {'crashed':>7} {'crash-free':>10} {'reports':>7}"]
    for r in rows:
        share = f"{r['crash_free']:.1%}" if r["crash_free"] is not None else "-"
        lines.append(f"{r['release']:<{width}} {r['devices']:>7} {r['crashed_devices']:>7} {share:>10} "
                     f"{r['reports']:>7}")
    return lines


def out(lines: List[str]) -> None:
    """UTF-8 whatever the locale."""
    sys.stdout.buffer.write("".join(line + "\n" for line in lines).encode("utf-8"))
    sys.stdout.buffer.flush()


def json_lines(items: List[dict]) -> List[str]:
    return [json.dumps(item, ensure_ascii=False) for item in items]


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


def run(arguments: argparse.Namespace) -> int:
    store = history_store.open_store(arguments.db)
    try:
        if arguments.command == "ingest":
            return ingest(store, arguments)
        if arguments.command == "releases":
            manifest = read_manifest(arguments.manifest)
            history_store.set_releases(store, manifest)
            out([f"{len(history_store.release_order(store))} releases known; "
                 f"{sum(len(ids) for _, ids in manifest)} build IDs in {arguments.manifest}"])
        elif arguments.command == "report":
            groups = history_store.groups(store)
            out(json_lines(groups) if arguments.json
                else report_table(groups, shutil.get_terminal_size((120, 24)).columns))
        elif arguments.command == "fleet":
            rows = history_store.fleet(store)
            out(json_lines(rows) if arguments.json else fleet_table(rows))
        elif arguments.command == "resolve":
            history_store.resolve(store, arguments.group, arguments.release)
            out([f"{arguments.group} resolved in {arguments.release}"])
        elif arguments.command == "html":
            page = history_page.render(history_store.groups(store), history_store.fleet(store),
                                       history_store.daily_counts(store))
            write_page(arguments.out, page)
        elif arguments.command == "regroup":
            skips = skips_of(arguments)
            stored = history.Rules.from_json(store.value("SELECT value FROM meta WHERE key = ?",
                                                         (history_store.RULES_KEY,)) or history.Rules().as_json())
            rules = history.Rules(arguments.frames or stored.frames, skips if skips is not None else stored.skips)
            signing = history.Signing(PROGRAM, arguments.debug_dir, arguments.sysroot, rules)
            try:
                before, after = history_store.regroup(store, signing, rules)
            finally:
                signing.close()
            out([f"regrouped: {before} groups before, {after} now"])
        return 0
    except store.errors as error:
        raise history_store.StoreError(f"cannot use {store.where}: {error}")
    finally:
        store.close()


def main() -> int:
    return cli.run(PROGRAM, parser(), run)
