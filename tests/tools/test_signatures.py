"""Signatures: function names as llvm-symbolizer gives them from real
builds, normalized; and the signer over frames of -O0 and -O2 builds."""

import pytest

from qelcppterminatehandler_tools.report import crashlog
from qelcppterminatehandler_tools.signing import signatures
from qelcppterminatehandler_tools.signing.signatures import SymbolizedFrame

STRING = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
SLOTS = f"std::vector<{STRING}, std::allocator<{STRING}> >"
ITERATOR = "__gnu_cxx::__normal_iterator<release::version*, std::vector<release::version, " \
    "std::allocator<release::version> > >"


@pytest.mark.parametrize(
    "name, normalized",
    [
        (f"store::read_slot({SLOTS} const&, unsigned long)", "store::read_slot"),
        (f"store::read_slot({SLOTS} const&, unsigned long) (.cold)", "store::read_slot"),
        ("main.cold", "main"),
        ("main", "main"),
        ("parse_record.part.0", "parse_record"),
        ("app::parse_record(char const*) [clone .isra.0] [clone .cold]", "app::parse_record"),
        ("app::encode(int) (.constprop.0.isra.0)", "app::encode"),
        ("_ZN3app6encodeEi.constprop.1", "_ZN3app6encodeEi"),
        (f"{SLOTS}::_M_range_check(unsigned long) const", "std::vector::_M_range_check"),
        ("release::operator<(release::version const&, release::version const&) (.cold)", "release::operator<"),
        (f"bool __gnu_cxx::__ops::_Iter_less_iter::operator()<{ITERATOR}, {ITERATOR}>({ITERATOR}, {ITERATOR}) const",
         "__gnu_cxx::__ops::_Iter_less_iter::operator()"),
        (f"void std::__insertion_sort<{ITERATOR}, __gnu_cxx::__ops::_Iter_less_iter>({ITERATOR}, {ITERATOR}, "
         "__gnu_cxx::__ops::_Iter_less_iter) (.isra.0)", "std::__insertion_sort"),
        ("std::ostream& app::operator<<(std::ostream&, app::id const&)", "app::operator<<"),
        ("app::id::operator->() const", "app::id::operator->"),
        ("app::id::operator unsigned int() const", "app::id::operator unsigned int"),
        ("operator new(unsigned long)", "operator new"),
        # Inlined, a function of internal linkage is named without its namespaces.
        ("(anonymous namespace)::fail_with(char const*, char const*)", "fail_with"),
        ("app::(anonymous namespace)::split(char const*)", "app::split"),
        ("app::run()::{lambda(int)#1}::operator()(int) const", "app::run::{lambda#1}::operator()"),
        (f"{STRING}::substr[abi:cxx11](unsigned long, unsigned long) const", "std::__cxx11::basic_string::substr"),
        ("app::queue<int>::push(int&&) &&", "app::queue::push"),
    ],
)
def test_normalized_function_names(name, normalized):
    assert signatures.normalize_function(name) == normalized


APP = "/usr/bin/app"
LIBC = "/lib/x86_64-linux-gnu/libc.so.6"
BUILD_ID = "7ef992d539f694515afdb991a7b459686d66f227"


def frame(function, module=APP, inlined=False, symbolized=True, module_known=True) -> SymbolizedFrame:
    return SymbolizedFrame(function, None, None, module, 0x10, BUILD_ID, inlined, symbolized, module_known)


START = [frame("__libc_start_call_main", LIBC), frame("__libc_start_main", LIBC), frame("_start")]
RANGE_CHECK = f"{SLOTS}::_M_range_check(unsigned long) const"
AT = f"{SLOTS}::at(unsigned long) const"
READ_SLOT = f"store::read_slot({SLOTS} const&, unsigned long)"
# The same throw site's frames, as each build gives them.
O0 = [frame(RANGE_CHECK), frame(AT), frame(READ_SLOT), frame("main")] + START
O2 = [frame(RANGE_CHECK, inlined=True), frame(AT, inlined=True), frame(READ_SLOT), frame("main")] + START
O2_WITHOUT_DEBUG_INFO = [frame("std::__throw_out_of_range_fmt(char const*, ...)", "/usr/lib/libstdc++.so.6"),
                         frame(READ_SLOT + " (.cold)"), frame("main.cold")] + START


def report(kind=crashlog.ReportKind.EXCEPTION, type_="std::out_of_range", signal=None) -> crashlog.Report:
    return crashlog.Report("device.log", 1, kind, type=type_, signal=signal,
                           backtrace=crashlog.Backtrace([], {}, {}))


@pytest.mark.parametrize(
    "frames, signature, symbols_missing",
    [
        (O0, "std::out_of_range | read_slot | main", False),
        (O2, "std::out_of_range | read_slot | main", False),
        (O2_WITHOUT_DEBUG_INFO, "std::out_of_range | read_slot | main", False),
        ([frame("[unknown]+0x7fff1234", "[unknown]", symbolized=False, module_known=False)] + O2,
         "std::out_of_range | read_slot | main", True),
        ([frame("app+0x2bbe", symbolized=False)] + O2, "std::out_of_range | app+0x2bbe | read_slot | main",
         True),
        ([frame("libc.so.6+0x27249", LIBC, symbolized=False)] + O2, "std::out_of_range | read_slot | main",
         False),
        ([frame("__cxa_throw", "/usr/lib/libstdc++.so.6"), frame("std::terminate()"), frame("abort", LIBC),
          frame("qelcppterminatehandler::print_backtrace(void (*)(char const*))")] + O2,
         "std::out_of_range | read_slot | main", False),
        (START, "std::out_of_range", False),
    ],
)
def test_signatures_hold_across_builds(frames, signature, symbols_missing):
    signed = signatures.Signer().sign(report(), frames)
    assert (signed.text, signed.symbols_missing) == (signature, symbols_missing)
    assert signed.version == signatures.SIGNATURE_VERSION


# One throw site's frames as each build names them: out of line or inlined
# (an inlined function loses its namespaces, a lambda its enclosing
# function), a clone beside its original, a recursion unrolled or not.
SAME_SITE = {
    "lambda": (["main::'lambda'(int)::operator()(int) const", "main"],
               ["main::$_1::operator()(int) const", "main"],
               ["main::{lambda(int)#1}::operator()(int) const", "main"],
               ["operator()", "main.cold"]),
    "inlined namespaced": (["boost::asio::detail::asio_handler_invoke<handler>(handler&, ...)", "worker::run()"],
                           ["asio_handler_invoke<handler>", "worker::run() (.cold)"]),
    "static in a named namespace": (["net::detail::refuse(int)", "net::listen_on(int)"],
                                    ["refuse", "net::listen_on(int)"]),
    "clone and original": (["parse::digits(char const*)", "main"],
                           ["parse::digits(char const*) [clone .part.0]", "parse::digits(char const*)", "main"],
                           ["digits.part.0", "digits", "main"]),
    "recursion": (["tree::depth_of(tree::node const*, int)"] * 3 + ["main"],
                  ["tree::depth_of(tree::node const*, int) (.cold)", "main"]),
    "template": (["jobs::queue<std::string>::take(unsigned long)", "main"], ["take", "main"]),
    "runtime helpers inlined": (["__clang_call_terminate", "jobs::flush(int)", "main"],
                                ["void __insertion_sort<It>(It, It)", "jobs::flush(int)", "main"],
                                ["_M_range_check", "flush", "main"]),
}


@pytest.mark.parametrize("site", SAME_SITE)
def test_one_throw_site_signs_the_same_in_every_build(site):
    signed = {signatures.Signer().sign(report(), [frame(f) for f in frames] + START).text
              for frames in SAME_SITE[site]}
    assert len(signed) == 1, signed


@pytest.mark.parametrize(
    "skips, signature",
    [
        (["read_slot"], "std::out_of_range | main"),  # found anywhere in the name
        (["^store::"], "std::out_of_range | main"),
        (["^read_slot"], "std::out_of_range | main"),  # or in its last component
        (["^slot"], "std::out_of_range | read_slot | main"),
        (["unsigned long"], "std::out_of_range | read_slot | main"),  # names without their arguments
    ],
)
def test_skip_patterns_search_normalized_names(skips, signature):
    assert signatures.Signer(extra_skips=skips).sign(report(), O2).text == signature


def test_reports_of_each_kind_sign_by_what_they_are_about():
    signal = crashlog.FatalSignal("SIGSEGV", "SEGV_MAPERR", 0)
    fatal = report(crashlog.ReportKind.FATAL_SIGNAL, None, signal)
    assert signatures.Signer(frames=2).sign(fatal, O2).text == "SIGSEGV | read_slot | main"
    none = report(crashlog.ReportKind.NO_EXCEPTION, None)
    assert signatures.Signer().sign(none, O2).text == "(no active exception) | read_slot | main"
    without_backtrace = crashlog.Report("device.log", 1, crashlog.ReportKind.EXCEPTION, type="app::timeout",
                                        what="no answer")
    assert signatures.Signer().sign(without_backtrace, []).text == "app::timeout | what(): no answer"


def test_ids_are_short_and_tell_signatures_apart():
    # Two signatures that a narrow table prints alike.
    long_names = [signatures.Signature("std::runtime_error | app::network::connection::send_request | main"),
                  signatures.Signature("std::runtime_error | app::network::connection::send_response | main")]
    ids = [signature.id for signature in long_names]
    assert len(set(ids)) == 2 and all(len(i) == 10 and int(i, 16) >= 0 for i in ids)
    assert signatures.Signature(long_names[0].text, symbols_missing=True).id == ids[0]
