"""End to end on Linux: the real parluneShareMac program with JSON share
requests on standard input and a recording xdg-open stand-in on PATH.

The program is taken from $PARLUNE_BIN_DIR (a build's bin/ folder, which also
holds the share_request_batch helper) or else from PATH.
"""
import base64
import json
import os
import plistlib
import random
import re
import resource
import shutil
import string
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from urllib.parse import quote, unquote

import pytest

ROOT = Path(__file__).resolve().parents[2]
MACOS = ROOT / "share" / "platform" / "macos"

LINK = "https://example.com/articles/42?lang=en"
OTHER = "https://example.org/"
CANCEL = {"cancel": {"domain": "NSCocoaErrorDomain", "code": 3072}}
# What stays literal in a query item's name or value.
QUERY_SAFE = "-._~!$'()*+,;:@/?"


def find_program(name):
    bin_dir = os.environ.get("PARLUNE_BIN_DIR")
    if bin_dir:
        path = Path(bin_dir) / name
        if not path.is_file():
            pytest.fail(f"{name} is not in PARLUNE_BIN_DIR={bin_dir}")
        return str(path)
    found = shutil.which(name)
    if found is None:
        pytest.skip(f"{name}: set PARLUNE_BIN_DIR to a build's bin/ folder or put it on PATH")
    return found


@pytest.fixture(scope="session")
def program():
    return find_program("parluneShareMac")


class Opener:
    """A recording xdg-open: each call appends its argument count and first
    argument to a file."""

    def __init__(self, folder):
        self.bin_dir = folder / "bin"
        self.bin_dir.mkdir()
        self.record = folder / "opened.txt"
        script = self.bin_dir / "xdg-open"
        script.write_text(f"#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '{self.record}'\n")
        script.chmod(0o755)

    def calls(self, expected):
        """The recorded calls, once `expected` of them are there (the program
        does not wait for xdg-open); with 0 expected, after a short while."""
        deadline = time.monotonic() + (10 if expected else 0.1)
        while True:
            lines = self.record.read_text().splitlines() if self.record.exists() else []
            if (expected and len(lines) >= expected) or time.monotonic() > deadline:
                return lines
            time.sleep(0.01)


@pytest.fixture
def opener(tmp_path):
    return Opener(tmp_path)


def run(program, opener, request=None, raw=None, timeout=300):
    """Runs one request; returns the exit status, the outcome lines (parsed)
    and standard error."""
    data = raw if raw is not None else json.dumps(request).encode()
    env = dict(os.environ, PATH=f"{opener.bin_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    proc = subprocess.run([program], input=data, capture_output=True, timeout=timeout, env=env)
    outcomes = [json.loads(line) for line in proc.stdout.decode("ascii").splitlines()]
    return proc.returncode, outcomes, proc.stderr.decode("utf-8", "replace")


def share_url(absolute):
    return f"parluneac://open?url={quote(absolute, safe=QUERY_SAFE)}&via=share"


def url_value(share):
    """The decoded value of "url": the query split at '&' and '=', then
    percent-decoded (not form-decoded: '+' stays a plus)."""
    prefix = "parluneac://open?"
    assert share.startswith(prefix)
    pairs = [item.split("=") for item in share[len(prefix):].split("&")]
    assert [len(p) for p in pairs] == [2, 2] and [p[0] for p in pairs] == ["url", "via"]
    assert pairs[1][1] == "share"
    return unquote(pairs[0][1])


def opened(absolute):
    return [{"open": share_url(absolute)}, {"complete": None}]


def url(link, types=("public.url",), error=None):
    return {"types": list(types), "item": {"url": link}, "error": error}


def data(raw, types=("public.url",)):
    return {"types": list(types), "item": {"data": base64.b64encode(raw).decode()}}


IMAGE = {"types": ["public.png"], "item": {"string": "png bytes"}}


def extension_item(*attachments):
    return {"class": "NSExtensionItem", "attachments": list(attachments)}


def request(*attachments):
    return {"context": True, "inputItems": [extension_item(*attachments)]}


CASES = [
    ("web link", request(url(LINK)), opened(LINK)),
    ("query and fragment holding & and #", request(url("https://e.com/?a=1&b=2#c&d")),
     opened("https://e.com/?a=1&b=2#c&d")),
    ("file URL", request(url("file:///home/me/book.pdf")), [CANCEL]),
    ("file URL in capitals", request(url("FILE:///home/me/book.pdf")), [CANCEL]),
    ("URL as data", request(data(b"https://example.com/a b")), opened("https://example.com/a%20b")),
    ("URL as data in Latin 1", request(data(b"https://example.com/caf\xe9")),
     opened("https://example.com/caf%C3%A9")),
    ("image then URL", request(IMAGE, url(LINK)), opened(LINK)),
    ("two URLs", request(url(LINK), url(OTHER)), opened(LINK)),
    ("URLs over several items", {"context": True, "inputItems": [
        {"class": "NSExtensionItem"}, extension_item(IMAGE), extension_item(url(OTHER), url(LINK))]},
     opened(OTHER)),
    ("first URL attachment gives nothing", request({"types": ["public.url"], "item": None}, url(LINK)),
     [CANCEL]),
    ("file URL type counts as URL", request(url("file:///tmp/a", types=["public.file-url"]), url(LINK)),
     [CANCEL]),
    ("type identifiers ignore case", request(url(LINK, types=["Public.URL"])), opened(LINK)),
    ("load error not looked at", request(url(LINK, error="timed out")), opened(LINK)),
    ("item of another kind", request({"types": ["public.url"], "item": {"string": LINK}}), [CANCEL]),
    ("no item", request({"types": ["public.url"]}), [CANCEL]),
    ("input item of another class", {"context": True, "inputItems": [
        extension_item(url(LINK)), {"class": "NSAttributedString"}]}, [CANCEL]),
    ("no input items", {"context": True, "inputItems": []}, [CANCEL]),
    ("item without attachments", {"context": True, "inputItems": [
        {"class": "NSExtensionItem", "attachments": None}]}, [CANCEL]),
    ("no attachment offers a URL", request(IMAGE), [CANCEL]),
    ("empty data", request(data(b"")), [CANCEL]),
    ("data holding a NUL byte", request(data(b"https://example.com/\0")), [CANCEL]),
    ("no context", {"context": False}, []),
    ("no context, with items", {"context": False, "inputItems": [extension_item(url(LINK))]}, []),
]


@pytest.mark.parametrize("what, req, expected", CASES, ids=[c[0] for c in CASES])
def test_share_request(program, opener, what, req, expected):
    status, outcomes, err = run(program, opener, req)
    assert (status, outcomes, err) == (0, expected, "")
    opens = [o["open"] for o in outcomes if "open" in o]
    assert opener.calls(len(opens)) == [f"1 {u}" for u in opens]


def test_without_xdg_open_the_share_still_completes(program, tmp_path):
    env = dict(os.environ, PATH=str(tmp_path))
    proc = subprocess.run([program], input=json.dumps(request(url(LINK))).encode(),
                          capture_output=True, timeout=60, env=env)
    assert proc.returncode == 0
    assert [json.loads(line) for line in proc.stdout.splitlines()] == opened(LINK)


def test_ten_megabyte_url(program, opener):
    link = "https://example.com/?q=" + ("a" * 995 + "&b=+/#") * 10_000
    status, outcomes, _ = run(program, opener, request(url(link)))
    assert status == 0 and len(outcomes) == 2 and outcomes[1] == {"complete": None}
    first_hash = link.index("#") + 1
    assert url_value(outcomes[0]["open"]) == link[:first_hash] + link[first_hash:].replace("#", "%23")


def test_a_megabyte_of_random_bytes_as_data(program, opener):
    raw = b"http://h/" + random.Random(7).randbytes(1_000_000).replace(b"\0", b"\1")
    status, outcomes, _ = run(program, opener, request(data(raw)))
    assert status == 0 and len(outcomes) == 2 and outcomes[1] == {"complete": None}
    assert re.fullmatch(r"parluneac://open\?url=http://h/[%A-Za-z0-9_.~!$'()*+,;:@/?-]*&via=share", outcomes[0]["open"])


@pytest.mark.parametrize("last", [IMAGE, url(LINK)], ids=["all images", "URL last"])
def test_hundred_thousand_attachments(program, opener, last):
    status, outcomes, _ = run(program, opener, request(*([IMAGE] * 99_999 + [last])))
    assert status == 0
    assert outcomes == ([CANCEL] if last is IMAGE else opened(LINK))


BAD_REQUESTS = [
    ("empty input", b""),
    ("truncated", json.dumps(request(url(LINK))).encode()[:-5]),
    ("malformed", b'{"context": true, "inputItems": [,]}'),
    ("not UTF-8", b'{"context": true, "inputItems": [{"class": "NSExtensionItem", "attachments": '
                  b'[{"types": ["public.url"], "item": {"url": "http://h/\xff"}}]}]}'),
    ("raw NUL byte", b'{"context": true, "inputItems": [{"class": "NSExtension\0Item"}]}'),
    ("escaped NUL in a URL", json.dumps(request(url("http://h/\0"))).encode()),
    ("empty URL", json.dumps(request(url(""))).encode()),
    ("deeply nested", b"[" * 1_000_000),
    ("not an object", b"[]"),
    ("context missing", b'{"inputItems": []}'),
    ("context not a boolean", b'{"context": 1, "inputItems": []}'),
    ("input items missing", b'{"context": true}'),
    ("input items not a list", b'{"context": true, "inputItems": {}}'),
    ("class missing", b'{"context": true, "inputItems": [{}]}'),
    ("attachments not a list", b'{"context": true, "inputItems": [{"class": "NSExtensionItem", "attachments": 3}]}'),
    ("types missing", json.dumps(request({"item": {"url": LINK}})).encode()),
    ("type not a string", json.dumps(request({"types": [1], "item": None})).encode()),
    ("two item kinds", json.dumps(request({"types": [], "item": {"url": LINK, "string": "x"}})).encode()),
    ("unknown item kind", json.dumps(request({"types": [], "item": {"image": "x"}})).encode()),
    ("data not base64", json.dumps(request({"types": [], "item": {"data": "abc"}})).encode()),
    ("error not a string", json.dumps(request({"types": [], "item": None, "error": 5})).encode()),
    ("NUL and junk after the value", b'{"context": false}\0junk'),
    ("NUL after the value", json.dumps(request(url(LINK))).encode() + b"\0"),
    ("NUL before the value", b'\0{"context": false}'),
    ("text after the value", b'{"context": false} {}'),
    ("number too large", b'{"context": true, "inputItems": [], "x": 1e400}'),
    ("number too large in an item", b'{"context": true, "inputItems": [{"class": "NSExtensionItem", '
                                    b'"attachments": [{"types": ["public.url"], "item": {"url": "https://a/"}, '
                                    b'"error": -1e999}]}]}'),
]


@pytest.mark.parametrize("what, raw", BAD_REQUESTS, ids=[b[0] for b in BAD_REQUESTS])
def test_invalid_request_is_an_input_error(program, opener, what, raw):
    status, outcomes, err = run(program, opener, raw=raw)
    assert status == 2 and outcomes == []
    assert err.startswith("parluneShareMac: invalid share request: ")
    assert err.endswith("\n") and err[:-1].isprintable()  # one readable line
    assert opener.calls(0) == []


def random_url(rng):
    """A URL of characters allowed in URLs, with percent escapes, and '#'
    only before the fragment."""
    hexdig = "0123456789abcdefABCDEF"
    unreserved = string.ascii_letters + string.digits + "-._~"
    pchar = unreserved + "!$&'()*+,;=:@"

    def text(alphabet, most):
        return "".join("%" + rng.choice(hexdig) + rng.choice(hexdig) if rng.random() < 0.1
                       else rng.choice(alphabet) for _ in range(rng.randint(0, most)))

    while True:
        scheme = rng.choice(string.ascii_letters) + "".join(
            rng.choices(string.ascii_letters + string.digits + "+-.", k=rng.randint(0, 6)))
        if scheme.lower() != "file":
            break
    if rng.random() < 0.1:
        return f"{scheme}:{text(pchar, 20)}x"  # opaque, as mailto: is
    link = scheme + "://"
    if rng.random() < 0.2:
        link += text(unreserved + "!$&'()*+,;=:", 8) + "@"
    link += text(unreserved + "!$&'()*+,;=", 16) + (f":{rng.randint(0, 65535)}" if rng.random() < 0.2 else "")
    link += "".join("/" + text(pchar, 10) for _ in range(rng.randint(0, 4)))
    if rng.random() < 0.7:
        link += "?" + text(pchar + "/?", 40)
    if rng.random() < 0.5:
        link += "#" + text(pchar + "/?", 20)
    return link


def test_random_urls_round_trip_through_the_share_url():
    """10,000 random URLs, each in a share request run through the Linux host
    in one process (share_request_batch): decoding the value of "url" gives
    back the URL's absolute string, here the URL as written."""
    batch = find_program("share_request_batch")
    rng = random.Random(20240611)
    links = [random_url(rng) for _ in range(10_000)]
    lines = "".join(json.dumps(request(url(link))) + "\n" for link in links)
    proc = subprocess.run([batch], input=lines.encode(), capture_output=True, timeout=300, check=True)
    results = proc.stdout.decode("ascii").split("\n\n")
    assert len(results) == len(links) + 1 and results[-1] == ""
    for link, result in zip(links, results):
        outcomes = [json.loads(line) for line in result.splitlines()]
        assert len(outcomes) == 2 and outcomes[1] == {"complete": None}, link
        share = outcomes[0]["open"]
        assert url_value(share) == link
        assert share == share_url(link)


def test_random_urls_through_the_program(program, opener):
    """A sample of the random URLs through the program itself, in parallel."""
    rng = random.Random(99)
    links = [random_url(rng) for _ in range(200)]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda link: run(program, opener, request(url(link))), links))
    for link, (status, outcomes, _) in zip(links, results):
        assert status == 0 and outcomes == opened(link)
        assert url_value(outcomes[0]["open"]) == link
    assert sorted(opener.calls(len(links))) == sorted(f"1 {share_url(link)}" for link in links)


# The absolute string of a URL: characters that may stand in a URL, square
# brackets only as the pair that encloses a host, at most one '#'.
URL_TEXT = re.compile(r"(?:[-A-Za-z0-9._~!$&'()*+,;=:@/?\[\]]|%[0-9A-Fa-f]{2})*"
                      r"(?:#(?:[-A-Za-z0-9._~!$&'()*+,;=:@/?]|%[0-9A-Fa-f]{2})*)?")
HOST_IN_BRACKETS = re.compile(r"(?:[A-Za-z][-A-Za-z0-9+.]*:)?//(?:[^/?#@\[\]]*@)?\[[^/?#@\[\]]*\]"
                              r"(?::[^/?#\[\]]*)?(?:[/?#][^\[\]]*)?")


def well_formed(absolute):
    return bool(URL_TEXT.fullmatch(absolute)) and (
        ("[" not in absolute and "]" not in absolute) or bool(HOST_IN_BRACKETS.fullmatch(absolute)))


ABSOLUTE_STRINGS = [
    # Square brackets stand only around a host, as an IP literal.
    ("bracket in the host", "http://a[b:c]:0/", "http://a%5Bb:c%5D:0/"),
    ("what that was opened as", "http://a%5Bb:c]:0/", "http://a%5Bb:c%5D:0/"),
    ("IPv6 host and port", "http://u:p@[::1]:8080/p?q#f", "http://u:p@[::1]:8080/p?q#f"),
    ("future IP literal", "http://[v1.x]/", "http://[v1.x]/"),
    ("literal then more host", "http://[::1]x:80/", "http://%5B::1%5Dx:80/"),
    ("unclosed literal", "http://[::1/", "http://%5B::1/"),
    ("closing bracket alone", "http://h]:1/", "http://h%5D:1/"),
    ("brackets after the host", "http://h/[p]?[q]#[f]", "http://h/%5Bp%5D?%5Bq%5D#%5Bf%5D"),
    ("brackets in a URL without hierarchy", "mailto:[a]", "mailto:%5Ba%5D"),
    # The fragment of a URL without hierarchy stays a fragment.
    ("mailto with a fragment", "mailto:a@b.c#frag", "mailto:a@b.c#frag"),
    ("about with a fragment", "about:blank#top", "about:blank#top"),
    ("encoded around the fragment", "mailto:a b#c d", "mailto:a%20b#c%20d"),
    ("empty part before the fragment", "x:#y", "x:#y"),
    ("a second number sign", "x:a#b#c", "x:a#b%23c"),
]


@pytest.mark.parametrize("what, shared, absolute", ABSOLUTE_STRINGS, ids=[a[0] for a in ABSOLUTE_STRINGS])
def test_absolute_string_is_well_formed_and_shares_again_unchanged(program, opener, what, shared, absolute):
    status, outcomes, _ = run(program, opener, request(url(shared)))
    assert (status, outcomes) == (0, opened(absolute))
    assert well_formed(absolute)
    status, again, _ = run(program, opener, request(data(url_value(outcomes[0]["open"]).encode())))
    assert (status, again) == (0, outcomes)


def share_batch(links):
    """The decoded value of "url" for each link, shared as a URL, through
    share_request_batch."""
    batch = find_program("share_request_batch")
    lines = "".join(json.dumps(request(url(link))) + "\n" for link in links)
    proc = subprocess.run([batch], input=lines.encode(), capture_output=True, timeout=300, check=True)
    values = []
    for link, result in zip(links, proc.stdout.decode("ascii").split("\n\n")):
        outcomes = [json.loads(line) for line in result.splitlines()]
        assert len(outcomes) == 2 and outcomes[1] == {"complete": None}, link
        values.append(url_value(outcomes[0]["open"]))
    assert len(values) == len(links)
    return values


def test_random_strings_become_well_formed_urls_that_share_again_unchanged():
    """Strings thick with delimiters, brackets, stray '%' and characters that
    may not stand in a URL: each absolute string is well formed, and sharing
    it again gives it back."""
    rng = random.Random(16)
    starts = ["http://", "http://u@", "//", "x:", "mailto:", "a:/", "?", "#", "h"]
    alphabet = "[]:@/?#%aF4. \"<é"
    links = [rng.choice(starts) + "".join(rng.choices(alphabet, k=rng.randint(0, 14))) for _ in range(5000)]
    first = share_batch(links)
    bad = [(link, a) for link, a in zip(links, first) if not well_formed(a)]
    assert bad == []
    assert share_batch(first) == first


def sanitized(program):
    return b"__asan_init" in Path(program).read_bytes()


@pytest.fixture(scope="module")
def huge_requests(tmp_path_factory):
    """Share requests as files: URLs of 32 MB and of 200 MB of letters, and
    one of 32 MB of spaces, which grows fivefold in the share URL."""
    folder = tmp_path_factory.mktemp("huge")
    files = {}
    for name, tail in [("32 MB", "a" * 32_000_000), ("200 MB", "a" * 200_000_000),
                       ("32 MB of spaces", " " * 32_000_000)]:
        files[name] = folder / f"{name}.json"
        files[name].write_text(json.dumps(request(url("https://example.com/?q=" + tail))))
    return files


MEMORY_LIMITS = [  # request, address-space limit in MiB, where it runs short here
    ("32 MB", 24, "reading"),
    ("32 MB", 96, "parsing"),
    ("32 MB of spaces", 256, "making the share URL"),
    ("32 MB", 320, "nowhere"),
    ("200 MB", 512, "parsing"),
]


@pytest.mark.parametrize("name, limit, where", MEMORY_LIMITS, ids=[f"{m[0]}, {m[1]} MiB" for m in MEMORY_LIMITS])
def test_a_url_too_large_for_the_memory_ends_in_an_error_not_a_signal(program, huge_requests, name, limit, where):
    """Under an address-space limit: status 0, or 1 or 2 with one line on
    standard error, never a signal. ASan reserves its shadow memory up front,
    which such a limit forbids; there ASan's allocator takes the limit instead
    and, reached, ends the program itself (its operator new never throws)."""
    env = dict(os.environ, PATH="/nonexistent")
    limit_memory = None
    if sanitized(program):
        if limit > 24:
            pytest.skip("under ASan only a limit reached while reading is run (a full run takes minutes)")
        env["ASAN_OPTIONS"] = f"allocator_may_return_null=1:max_allocation_size_mb={limit}"
    else:
        def limit_memory():
            resource.setrlimit(resource.RLIMIT_AS, (limit << 20, limit << 20))
    with huge_requests[name].open("rb") as stdin:
        proc = subprocess.run([program], stdin=stdin, capture_output=True, timeout=300, env=env,
                              preexec_fn=limit_memory)
    err = proc.stderr.decode("utf-8", "replace")
    assert proc.returncode in (0, 1, 2), err[-2000:]
    if proc.returncode == 0:
        assert proc.stdout.startswith(b'{"open": "parluneac://open?url=https://example.com/?q%3D')
        assert proc.stdout.endswith(b'&via=share"}\n{"complete": null}\n')
    elif not sanitized(program):
        assert err.startswith("parluneShareMac: ") and err.endswith("\n") and err.count("\n") == 1
        assert proc.returncode == 1 or proc.stdout == b""  # with 2, nothing opened
    else:
        assert err.strip()


@pytest.mark.parametrize("name", ["Info.plist", "parluneShareMac.entitlements"])
def test_property_lists_are_well_formed(tmp_path, name):
    """plistutil reads the file and writes it back as a binary property list
    holding what Python's strict reader reads from it."""
    if shutil.which("plistutil") is None:
        pytest.skip("plistutil (Debian libplist-utils) is not installed")
    source = MACOS / name
    binary = tmp_path / "out.bplist"
    subprocess.run(["plistutil", "-i", str(source), "-o", str(binary), "-f", "bin"], check=True,
                   capture_output=True)
    assert binary.read_bytes().startswith(b"bplist00")
    with source.open("rb") as f:
        strict = plistlib.load(f, fmt=plistlib.FMT_XML)
    assert plistlib.loads(binary.read_bytes()) == strict


def test_info_plist_declares_a_share_extension_for_one_web_url():
    with (MACOS / "Info.plist").open("rb") as f:
        info = plistlib.load(f)
    extension = info["NSExtension"]
    assert extension["NSExtensionPointIdentifier"] == "com.apple.share-services"
    assert extension["NSExtensionPrincipalClass"] == "ShareViewController"
    assert extension["NSExtensionAttributes"]["NSExtensionActivationRule"] == {
        "NSExtensionActivationSupportsWebURLWithMaxCount": 1}
    assert info["CFBundleIdentifier"] == "com.qmx.parlune.share"
    assert info["CFBundleExecutable"] == "parluneShareMac"
    assert info["CFBundlePackageType"] == "XPC!"
    with (MACOS / "parluneShareMac.entitlements").open("rb") as f:
        assert plistlib.load(f) == {"com.apple.security.app-sandbox": True}
