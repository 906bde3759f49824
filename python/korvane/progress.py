"""Progress bars, and the native library's lines: captured (never printed)
while the package works, and handed to the logger "korvane" and to the
bars. The clustering reports each bin it finishes by a line that carries
the count of molecules clustered, which moves the clustering's bar."""
from __future__ import annotations

import contextlib
import logging
import sys
import threading
from typing import Any, Callable

import korvaneLib

log = logging.getLogger("korvane")
# How long the reader of captured lines waits for one before it looks
# whether its capture has ended.
_WAIT_SECONDS = 0.25


@contextlib.contextmanager
def native_messages(sink: Callable[[str, str, int], None]):
    """Hands each line the native library makes for this thread while the
    block runs to ``sink(stream, text, done)`` (stream "stdout" or "stderr",
    the text without its line end, the molecules it reports finished) on a
    thread of its own, instead of printing it. Other threads' lines print
    as before."""
    token = korvaneLib._begin_capture()  # this thread's lines only
    ended = threading.Event()

    def pump() -> None:
        while True:
            # Once the capture has ended, only what is left is read. A wait
            # that ran out before the end was seen may have missed lines
            # made meanwhile: only a read begun after the end is the last.
            done = ended.is_set()
            got = korvaneLib._next_message(token, 0.0 if done else _WAIT_SECONDS)
            if got is None:
                if done:
                    return
                continue
            with contextlib.suppress(Exception):  # a progress bar or a log handler is never worth a failed build
                sink(*got)

    reader = threading.Thread(target=pump, name="korvane-native-messages", daemon=True)
    reader.start()
    try:
        yield
    finally:
        korvaneLib._end_capture(token)
        ended.set()
        reader.join()


def log_line(stream: str, text: str, done: int = 0) -> None:
    """A native line as a record of the logger "korvane": what goes to
    standard error is a warning, the line per clustered bin DEBUG, other
    progress INFO."""
    if stream == "stderr":
        log.warning(text)
    else:
        log.log(logging.DEBUG if done else logging.INFO, text)


@contextlib.contextmanager
def logged_messages(enabled: bool = True):
    """While the block runs, the native library's lines go to the logger
    "korvane" (see ``log_line``); not ``enabled`` (the caller asked for
    verbose output), they are printed as the native library prints them."""
    if not enabled:
        yield
        return
    with native_messages(log_line):
        yield


def _bar(enabled: bool, **options: Any) -> Any:
    from tqdm import tqdm

    return tqdm(disable=not enabled, file=sys.stderr, dynamic_ncols=True, **options)


@contextlib.contextmanager
def clustering_bar(molecules: int):
    """A bar of the ``molecules`` clustered while the block runs, moved by
    the native clustering's line for each bin it finishes; every line is
    logged too (``log_line``)."""
    with _bar(True, total=molecules, unit=" mol", desc="clustering") as bar:
        def on_line(stream: str, text: str, done: int) -> None:
            bar.update(done)
            log_line(stream, text, done)

        with native_messages(on_line):
            yield
