"""``korvane serve``: a similarity-search service for a lab, a JSON API and a
search page over one database file or sharded library, under uvicorn.
Needs the ``serve`` extra: pip install 'korvane[serve]'."""
from __future__ import annotations

import ipaddress
import logging
import os
import signal
import sys
from typing import Any, Optional, TextIO

from .app import BoundError, Limits, create_app

__all__ = ["BoundError", "Limits", "create_app", "is_loopback", "read_token", "run"]

TOKEN_VARIABLE = "KORVANE_TOKEN"


def is_loopback(host: str) -> bool:
    """Whether ``host`` only takes connections from this machine."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:  # a host name: it may resolve to anything
        return False


def read_token(token_file: Optional[str] = None, environ: Optional[dict] = None) -> Optional[str]:
    """The bearer token: the first line of ``token_file`` when given, else the
    KORVANE_TOKEN environment variable, else None. Never taken from the
    command line, where other users of the machine could read it."""
    if token_file is not None:
        with open(token_file, encoding="utf-8") as handle:
            token = handle.readline().strip()
        if not token:
            raise ValueError(f"the token file {token_file} holds no token on its first line")
        return token
    token = (os.environ if environ is None else environ).get(TOKEN_VARIABLE, "").strip()
    return token or None


def _access_logger(destination: Optional[str]) -> Optional[logging.Handler]:
    logger = logging.getLogger("korvane.access")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    if destination is None:
        return None
    handler = logging.StreamHandler(sys.stderr) if destination == "-" else logging.FileHandler(destination)
    handler.setFormatter(logging.Formatter("%(message)s"))
    logger.addHandler(handler)
    return handler


def run(engine: Any, *, host: str = "127.0.0.1", port: int = 8000, limits: Limits = Limits(),
        token: Optional[str] = None, workers: Optional[int] = None, mode: str = "memory",
        access_log: Optional[str] = "-", out: TextIO = sys.stderr) -> None:
    """Serves ``engine`` until Ctrl-C or SIGTERM, then finishes the requests
    under way (for up to the request time limit) and returns. ``port`` 0
    takes a free port; the line written to ``out`` names it.
    ``access_log``: "-" (standard error), a file, or None."""
    import uvicorn

    handler = _access_logger(access_log)
    app = create_app(engine, limits, token=token, workers=workers, mode=mode, access_log=handler is not None)
    config = uvicorn.Config(app, host=host, port=port, log_level="warning", access_log=False, lifespan="off",
                            server_header=False, timeout_graceful_shutdown=int(limits.timeout) + 1)
    server = uvicorn.Server(config)
    sock = config.bind_socket()
    sock.listen(config.backlog)  # connections made from here on wait for the server, none is refused
    bound = sock.getsockname()
    shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
    print(f"korvane serve: {app.service.info['name']} on http://{shown}:{bound[1]}/ (Ctrl-C stops)", file=out,
          flush=True)
    # uvicorn sends the signal that stopped it on to the handler it found: a
    # quiet one, so that the engine is closed and the process ends with 0.
    previous = {sig: signal.signal(sig, lambda *_: None) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        server.run(sockets=[sock])
    finally:
        for sig, handling in previous.items():
            signal.signal(sig, handling)
        sock.close()
        app.service.close()
        if handler is not None:
            logging.getLogger("korvane.access").removeHandler(handler)
            handler.close()
    print("korvane serve: stopped", file=out, flush=True)
