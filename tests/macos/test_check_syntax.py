"""The macOS syntax check: the repository's .mm files pass it, and each kind of
slip it is there to catch fails it (a misspelt selector on a GNUstep class and
on a stand-in class, a misspelt function or constant, an argument of the
wrong type, a log format that does not match its argument)."""
import pytest

import check_syntax
from check_syntax import ROOT

try:
    check_syntax.compiler()
    check_syntax.gnustep_headers()
except check_syntax.SetupError as missing:
    pytest.skip(str(missing), allow_module_level=True)

SOURCES = {
    "agent": ROOT / "agent" / "platform" / "macos" / "macos_platform.mm",
    "share": ROOT / "share" / "platform" / "macos" / "ShareViewController.mm",
}


@pytest.mark.parametrize("source", check_syntax.sources(), ids=lambda p: p.name)
def test_the_repository_files_compile(source):
    result = check_syntax.check_file(source)
    assert result.returncode == 0, result.stderr


# (program, text in its .mm file, what replaces every occurrence, part of the
# expected diagnostic)
SLIPS = [
    ("agent", "runningApplicationsWithBundleIdentifier:", "runningApplicationWithBundleIdentifier:",
     "selector 'runningApplicationWithBundleIdentifier:'"),
    ("agent", "contentsOfDirectoryAtPath:", "contentOfDirectoryAtPath:", "selector 'contentOfDirectoryAtPath:error:'"),
    ("share", "hasItemConformingToTypeIdentifier:", "hasItemConformingToType:", "selector 'hasItemConformingToType:'"),
    ("agent", "dispatch_source_set_timer(", "dispatch_source_set_timers(", "'dispatch_source_set_timers'"),
    ("agent", "O_EVTONLY", "O_EVENTONLY", "'O_EVENTONLY'"),
    ("share", "UTTypeURL", "UTTypeUrl", "'UTTypeUrl'"),
    ("agent", "dispatch_get_main_queue()", "NSEC_PER_SEC", "dispatch_queue_t'"),
    ("share", "completeRequestReturningItems:nil", "completeRequestReturningItems:@\"none\"",
     "rvalue of type 'NSString *'"),
    ("agent", '"Watching %s"', '"Watching %d"', "-Wformat"),
]


@pytest.mark.parametrize("program, text, slip, diagnostic", SLIPS, ids=[s[2] for s in SLIPS])
def test_a_slip_fails_the_check(tmp_path, program, text, slip, diagnostic):
    original = SOURCES[program].read_text()
    assert text in original, f"{SOURCES[program].name} no longer holds {text!r}; pick another slip"
    mutated = tmp_path / SOURCES[program].name
    mutated.write_text(original.replace(text, slip))
    result = check_syntax.check_file(mutated)
    assert result.returncode != 0
    assert diagnostic in result.stderr, result.stderr
