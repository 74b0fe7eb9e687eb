"""qelcppterminatehandler-history: a fleet's crash history, every upload of
every device's crash log in one store."""

import argparse
import datetime
import os
import sys
from typing import Callable, Dict, List, Optional, TypeVar

from . import collector_command, columns, front_door
from .. import utc_time
from ..history import devices, html_page, manifests, storage, use_cases
from ..report import crashlog
from ..signing import symbolized_signing
from ..symbolize import frame_resolver
from .columns import fit, visible
from ..history.use_cases import GroupSummary, ReleaseFigures

PROGRAM = "qelcppterminatehandler-history"
DEFAULT_DB = "crash-history.sqlite"

DESCRIPTION = f"""\
A fleet's crash history: every upload of every device's crash log in one
store; what is new, what came back, how much of the fleet it hits.

The store (--db) is an SQLite file ({DEFAULT_DB} in the current directory
by default) or a postgresql:// URL (needs Debian's python3-psycopg). Each
LOG given to ingest is one upload of one device's whole crash log (the
device: the file's name without .log, the name of its folder with
--device-from dir, or --device; two logs of one ingest may not name the same
device): a log sent again adds only the reports it did not hold before;
damage in a log (NUL runs a power loss leaves, other binary bytes) is
skipped and counted. Reports are symbolized and signed
as qelcppterminatehandler-triage does, by the rules the store was first
given (--frames, --skip, --skip-file); regroup signs every stored report
again, by new rules or with new debug files. A MANIFEST names releases
oldest first, a line each: the release's name, then its binaries' build
IDs; a release named twice, or a build ID under two releases, is refused.
report, fleet and html only read: a store that is not there is an error,
and a read-only one answers them. serve, the collector, needs Debian's
python3-starlette and python3-uvicorn (faster with python3-uvloop and
python3-httptools)."""

EPILOG = f"""\
output formats:
  report, fleet          a table for people; --json: JSON Lines (report: one object per
                         group, most frequent first; fleet: one per release, oldest first,
                         then unknown)
  html OUT.html          one self-contained page: it fetches nothing
  Text from devices is UTF-8 whatever the locale, a byte that is not UTF-8 as U+FFFD.

{front_door.LOOKUP_ENVIRONMENT}

exit status:
  0  done
  1  some log or the store could not be read or written (the other logs went in)
  2  usage error (two logs of one ingest naming one device among them), or
     llvm-symbolizer missing"""


def timestamp(value: str) -> str:
    """ISO 8601 to the store's form: UTC, to the second (no zone: UTC)."""
    try:
        # Python before 3.11 does not read the "Z" of UTC itself.
        moment = datetime.datetime.fromisoformat(value[:-1] + "+00:00" if value.endswith(("Z", "z")) else value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an ISO 8601 time: {value}")
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return utc_time.utc_text(moment)


def signing_options(command: front_door.Parser) -> None:
    command.add_lookup_options()
    command.add_frames_option(None, "the store's own: at first 3")
    command.add_skip_options()


def ingest_options(command: front_door.Parser) -> None:
    command.add_argument("--device", metavar="ID", help="the device that sent the log (default: see --device-from)")
    command.add_argument("--device-from", choices=devices.DEVICE_FROM, default="name",
                         help="name each device by its log's file name without .log (name, the default) or by "
                         "the folder that holds the log (dir: site/cam-01/crash.log is cam-01)")
    command.add_argument("--uploaded", type=timestamp, metavar="TIME",
                         help="when the logs were uploaded, ISO 8601 (default: now; no zone: UTC)")
    command.add_argument("--release", metavar="NAME", help="the release the device runs, as its update system "
                         "knows (default: the release of its log's last report)")
    command.add_argument("--logs-from", metavar="FILE", help='the logs to ingest, one path a line ("-": standard '
                         "input), besides any LOG given: a fleet of any size needs no shell glob")
    signing_options(command)
    command.add_argument("logs", nargs="*", metavar="LOG", help='a device\'s whole crash log, one upload; a folder: '
                         'every regular file under it; "-" is standard input (with --device)')


def report_options(command: front_door.Parser) -> None:
    command.add_json_option()
    command.add_argument("--release", metavar="NAME", help="only groups with reports from the release")
    command.add_argument("--state", choices=use_cases.STATES, help="only groups in the state")
    command.add_argument("--device", metavar="NAME", help="only groups with reports from the device")
    command.add_argument("--match", metavar="TEXT", help="only groups whose signature holds the text (any case)")
    command.add_argument("--limit", type=front_door.positive, metavar="N", help="at most N groups (a page)")
    command.add_argument("--offset", type=non_negative, default=0, metavar="N",
                         help="leave out the first N groups (the pages before)")


def non_negative(value: str) -> int:
    if not value.isdigit():
        raise argparse.ArgumentTypeError(f"not a number of 0 or more: {value}")
    return int(value)


def day(value: str) -> str:
    return timestamp(value if "T" in value else value + "T00:00:00Z")


def prune_options(command: front_door.Parser) -> None:
    command.add_argument("--before", type=day, required=True, metavar="DATE",
                         help="delete the uploads (and their reports) before this day or ISO 8601 time")


def make_resolver(arguments: argparse.Namespace) -> frame_resolver.FrameResolver:
    return frame_resolver.resolver(PROGRAM, arguments.debug_dir, arguments.sysroot)


def read_log(log: str) -> Optional[bytes]:
    """The log's bytes, or None after one line that says why not."""
    stream = front_door.open_log(PROGRAM, log)
    if stream is None:
        return None
    try:
        with stream:
            data = stream.read()
    except OSError as error:
        front_door.note(PROGRAM, f"cannot read {log}: {error.strerror}")
        return None
    if crashlog.is_not_a_log(data):
        front_door.note(PROGRAM, f"{log} is {crashlog.NOT_A_LOG}: nothing of it stored")
        return None
    return data


def devices_of(logs: List[str], arguments: argparse.Namespace) -> Dict[str, str]:
    """Each log's device. Raises UsageError where two logs name one device:
    one ingest is one upload of each device."""
    found: Dict[str, str] = {}
    first_log: Dict[str, str] = {}
    for log in logs:
        device = devices.device_text(arguments.device) if arguments.device is not None else devices.device_name(
            log, arguments.device_from)
        if device in first_log:
            raise front_door.UsageError(f"{first_log[device]} and {log} name the same device {device}: one log a "
                                        "device an ingest (--device-from dir names devices by their folders)")
        first_log[device] = log
        found[log] = device
    return found


def listed_logs(source: str) -> List[str]:
    """The paths a list names, one a line (blank lines left out)."""
    try:
        if source == front_door.STANDARD_INPUT:
            text = os.fsdecode(sys.stdin.buffer.read())
        else:
            with open(source, "rb") as f:
                text = os.fsdecode(f.read())
    except OSError as error:
        raise front_door.UsageError(f"cannot read the list {source}: {error.strerror}")
    return [line for line in text.split("\n") if line.strip()]


def ingest(arguments: argparse.Namespace) -> int:
    named = list(arguments.logs) + (listed_logs(arguments.logs_from) if arguments.logs_from is not None else [])
    if not named:
        raise front_door.UsageError("no LOG given (and no --logs-from)")
    if arguments.logs_from == front_door.STANDARD_INPUT and front_door.STANDARD_INPUT in named:
        raise front_door.UsageError('standard input ("-") is the list of logs: it is no log too')
    logs = front_door.log_paths(PROGRAM, named, expand_directories=True)
    if arguments.device is None and front_door.STANDARD_INPUT in logs:
        raise front_door.UsageError("standard input (-) needs --device")
    device_of_log = devices_of(logs, arguments)
    skips = front_door.skip_patterns(arguments.skip, arguments.skip_file)
    store = storage.open_store(arguments.db, storage.Access.CREATE)
    with store.session():
        rules = use_cases.signing_rules(store, arguments.frames, skips)
        uploaded = arguments.uploaded or utc_time.utc_now()
        signing = symbolized_signing.SymbolizingSigner(rules, lambda: make_resolver(arguments))
        status, uploads, added, devices = front_door.EXIT_OK, 0, 0, set()
        # What fails one upload and leaves the others to go in.
        try:
            ingesting = use_cases.Ingest(store, signing, list(device_of_log.values()),
                                         lambda message: front_door.note(PROGRAM, f"warning: {message}"))
            # Each upload all or nothing; on SQLite many share a commit.
            with ingesting.together():
                for log in logs:
                    data = read_log(log)
                    if data is None:
                        status = front_door.EXIT_UNREADABLE
                        continue
                    device = device_of_log[log]
                    try:
                        upload = ingesting.upload(device, uploaded, crashlog.clean_text(arguments.release), data)
                    except storage.UploadsLost:
                        raise
                    except storage.StoreError as error:
                        front_door.note(PROGRAM, f"{log}: nothing of it stored: {error}")
                        status = front_door.EXIT_UNREADABLE
                        continue
                    if upload.damaged_bytes:
                        front_door.note(PROGRAM, f"{log}: {upload.damaged_bytes} bytes of damage skipped")
                    added += upload.added
                    uploads += 1
                    devices.add(device)
        finally:
            signing.close()
    front_door.write_lines([f"{uploads} uploads from {len(devices)} devices: {added} reports added"])
    return status


def releases(arguments: argparse.Namespace) -> int:
    try:
        with open(arguments.manifest, encoding="utf-8", errors="surrogateescape") as f:
            text = f.read()
    except OSError as error:
        raise storage.StoreError(f"cannot read {arguments.manifest}: {error.strerror}")
    manifest = manifests.parse_manifest(arguments.manifest, text)
    store = storage.open_store(arguments.db, storage.Access.CREATE)
    with store.session():
        known = use_cases.set_releases(store, manifest)
    front_door.write_lines([f"{known} releases known; {sum(len(ids) for _, ids in manifest)} build IDs in "
                            f"{arguments.manifest}"])
    return front_door.EXIT_OK


Answer = TypeVar("Answer", GroupSummary, ReleaseFigures)


def answer(arguments: argparse.Namespace, query: Callable[[storage.Store], List[Answer]],
           table: Callable[[List[Answer]], List[str]]) -> int:
    """A reading command's answer: a table, or with --json JSON Lines."""
    store = storage.open_store(arguments.db, storage.Access.READ)
    with store.session():
        rows = query(store)
    if arguments.json:
        front_door.write_json_lines(row.as_json() for row in rows)
    else:
        front_door.write_lines(table(rows))
    return front_door.EXIT_OK


def group_filter(arguments: argparse.Namespace) -> use_cases.GroupFilter:
    return use_cases.GroupFilter(release=arguments.release, state=arguments.state,
                                 device=None if arguments.device is None else devices.device_text(
                                           arguments.device), match=arguments.match)


def report(arguments: argparse.Namespace) -> int:
    def page(store: storage.Store) -> List[GroupSummary]:
        found = use_cases.groups(store, group_filter(arguments))
        return found[arguments.offset :][: arguments.limit] if arguments.limit else found[arguments.offset :]

    return answer(arguments, page, lambda groups: report_table(groups, columns.terminal_width()))


def fleet(arguments: argparse.Namespace) -> int:
    since: List[Optional[str]] = []

    def figures(store: storage.Store) -> List[ReleaseFigures]:
        since.append(use_cases.window(store))
        return use_cases.fleet(store)

    def table(rows: List[ReleaseFigures]) -> List[str]:
        return fleet_table(rows) + ([f"(figures since {since[0]}: older uploads pruned)"] if since[0] else [])

    return answer(arguments, figures, table)


def resolve(arguments: argparse.Namespace) -> int:
    *groups, release = arguments.groups_and_release
    if not groups:
        raise front_door.UsageError("resolve takes GROUP_ID... RELEASE")
    store = storage.open_store(arguments.db, storage.Access.CHANGE)
    with store.session():
        resolutions = use_cases.resolve(store, groups, release)
    for resolution in resolutions:
        if resolution.all_from_release:
            front_door.note(PROGRAM, f"warning: every report of {resolution.group} comes from {resolution.release}: "
                            f"a fix in {resolution.release} would have stopped them (a fix in a later release?)")
    front_door.write_lines([f"{r.group} resolved in {r.release}" for r in resolutions])
    return front_door.EXIT_OK


def unresolve(arguments: argparse.Namespace) -> int:
    store = storage.open_store(arguments.db, storage.Access.CHANGE)
    with store.session():
        had = use_cases.unresolve(store, arguments.groups)
    front_door.write_lines([f"{group} {'no longer resolved' if was else 'was not resolved'}" for group, was in had])
    return front_door.EXIT_OK


def prune(arguments: argparse.Namespace) -> int:
    store = storage.open_store(arguments.db, storage.Access.CHANGE)
    with store.session():
        done = use_cases.prune(store, arguments.before)
        store.give_back_free_pages()
    front_door.write_lines([f"pruned before {arguments.before}: {done.uploads} uploads and {done.reports} reports "
                            "deleted"])
    return front_door.EXIT_OK


def html(arguments: argparse.Namespace) -> int:
    store = storage.open_store(arguments.db, storage.Access.READ)
    with store.session():
        groups = use_cases.groups(store)
        page = html_page.render(groups, use_cases.fleet(store), use_cases.daily_counts(store),
                                use_cases.window(store))
    write_page(arguments.out, page)
    return front_door.EXIT_OK


def regroup(arguments: argparse.Namespace) -> int:
    skips = front_door.skip_patterns(arguments.skip, arguments.skip_file)
    store = storage.open_store(arguments.db, storage.Access.CHANGE)
    with store.session():
        stored = use_cases.stored_rules(store)
        rules = symbolized_signing.Rules(arguments.frames or stored.frames,
                                         skips if skips is not None else stored.skips)
        signing = symbolized_signing.SymbolizingSigner(rules, lambda: make_resolver(arguments))
        try:
            done = use_cases.regroup(store, signing)
        finally:
            signing.close()
    front_door.write_lines([f"regrouped: {done.groups_before} groups before, {done.groups_after} now; "
                            f"{done.resolutions_kept} resolution{'' if done.resolutions_kept == 1 else 's'} kept"])
    return front_door.EXIT_OK


def manifest_argument(command: front_door.Parser) -> None:
    command.add_argument("manifest", metavar="MANIFEST")


def resolve_arguments(command: front_door.Parser) -> None:
    command.add_argument("groups_and_release", nargs="+", metavar="GROUP_ID... RELEASE")


def unresolve_arguments(command: front_door.Parser) -> None:
    command.add_argument("groups", nargs="+", metavar="GROUP_ID")


def page_argument(command: front_door.Parser) -> None:
    command.add_argument("out", metavar="OUT.html")


COMMANDS = [
    front_door.Subcommand("ingest", "store uploads of devices' crash logs", ingest_options, ingest),
    front_door.Subcommand("releases", "name the releases and their binaries' build IDs", manifest_argument, releases),
    front_door.Subcommand("report", "the groups, most frequent first", report_options, report),
    front_door.Subcommand("fleet", "per release, the crash-free share", front_door.Parser.add_json_option, fleet),
    front_door.Subcommand("resolve", "mark groups fixed in a release", resolve_arguments, resolve),
    front_door.Subcommand("unresolve", "take groups' resolutions back", unresolve_arguments, unresolve),
    front_door.Subcommand("prune", "delete the uploads and reports before a day", prune_options, prune),
    front_door.Subcommand("html", "write the history as one self-contained page", page_argument, html),
    front_door.Subcommand("regroup", "sign the stored reports again", signing_options, regroup),
    front_door.Subcommand("keys", "the collector's keys: add, revoke, list", collector_command.keys_options,
                          collector_command.keys),
    front_door.Subcommand("serve", "collect devices' uploads over HTTP and serve the history",
                          lambda command: collector_command.serve_options(command, signing_options),
                          lambda arguments: collector_command.run_collector_command(arguments, PROGRAM)),
]


def parser() -> front_door.Parser:
    top = front_door.Parser(prog=PROGRAM, description=DESCRIPTION, epilog=EPILOG)
    top.add_argument("--db", default=DEFAULT_DB, metavar="DB",
                     help=f"an SQLite file (default {DEFAULT_DB}) or a postgresql:// URL")
    front_door.add_subcommands(top, COMMANDS)
    return top


def report_table(groups: List[GroupSummary], width: int) -> List[str]:
    # A device's text (its release, its signature's names) shown, never obeyed.
    releases = [visible(g.first_release) for g in groups]
    release_width = max([len("release")] + [len(r) for r in releases])
    head = f"{'id':<10} {'state':<9} {'count':>6} {'devices':>7} {'residue':>7} {'first seen':<10} " \
           f"{'last seen':<10} {'release':<{release_width}} "
    lines = [head + "signature"]
    room = max(width - len(head), 30)
    for g, release in zip(groups, releases):
        lines.append(f"{g.id:<10} {g.state:<9} {g.count:>6} {g.devices:>7} {g.residue:>7} "
                     f"{g.first_seen[:10]:<10} {g.last_seen[:10]:<10} {release:<{release_width}} "
                     f"{fit(visible(g.signature), room)}")
    return lines


def fleet_table(rows: List[ReleaseFigures]) -> List[str]:
    releases = [visible(r.release) for r in rows]
    width = max([len("release")] + [len(r) for r in releases])
    lines = [f"{'release':<{width}} {'devices':>7} {'crashed':>7} {'crash-free':>10} {'reports':>7}"]
    for r, release in zip(rows, releases):
        share = f"{r.crash_free:.1%}" if r.crash_free is not None else "-"
        mark = "" if r.known or r.release == manifests.UNKNOWN else "  (not in the manifest)"
        lines.append(f"{release:<{width}} {r.devices:>7} {r.crashed_devices:>7} {share:>10} {r.reports:>7}{mark}")
    return lines


def write_page(path: str, text: str) -> None:
    """Whole or not at all: a reader never sees half a page."""
    temporary = f"{path}.{os.getpid()}.tmp"
    try:
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temporary, path)
    except OSError as error:
        remove_quietly(temporary)
        raise storage.StoreError(f"cannot write {path}: {error.strerror}")


def remove_quietly(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def main() -> int:
    return front_door.run(PROGRAM, parser(), front_door.dispatch)
