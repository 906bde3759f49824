"""The search service: a JSON API and a search page over one engine (a
database file or a sharded library) that every request shares.

Every limit a caller can set is bounded by the server's ``Limits``; a
request past one is answered 422 (413 for its size) with the bound named,
and the searches run on a fixed pool of threads, so a search that outlives
its time keeps one thread and no more."""
from __future__ import annotations

import asyncio
import concurrent.futures
import hmac
import json
import logging
import os
import time
from dataclasses import asdict, dataclass
from datetime import datetime, timezone
from importlib import resources
from typing import Any, Callable, Literal, Optional

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import HTMLResponse, JSONResponse
from fastapi.staticfiles import StaticFiles
from pydantic import BaseModel, ConfigDict, Field

from .. import __version__
from ..engine import QueryError, available_cores
from ..metrics import METRICS, Metric, check_metric
from .batching import Batcher
from .depict import Depicter, QueryShape

ACCESS = logging.getLogger("korvane.access")
PUBLIC = ("/", "/health", "/static/")
DEFAULT_LIMIT = 100  # no data behind them: served without the token


@dataclass(frozen=True)
class Limits:
    """The server's bounds on what one request may ask for."""
    max_hits: int = 1000  # hits in one answer (a search's limit, top-k's k, IDs looked up at once)
    max_batch: int = 100  # queries in one batch
    max_body: int = 1_000_000  # bytes of one request's body
    timeout: float = 10.0  # seconds one request may take, waiting for a free thread included
    max_depictions: int = 100  # structures drawn for one answer

    def __post_init__(self) -> None:
        for name in ("max_hits", "max_batch", "max_body", "max_depictions"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError(f"{name} must be a whole number of 1 or more, not {value!r}")
        if not 0 < self.timeout < float("inf"):
            raise ValueError(f"timeout must be a number of seconds above 0, not {self.timeout!r}")


class Deadline:
    """A request's time: ``allowed`` seconds from its start, over every step."""

    def __init__(self, allowed: float):
        self.allowed = allowed
        self._end = time.monotonic() + allowed

    def left(self) -> float:
        return max(self._end - time.monotonic(), 0.0)


class BoundError(Exception):
    """A request past one of the server's bounds."""

    def __init__(self, message: str, bound: str, status: int = 422):
        super().__init__(message)
        self.bound, self.status = bound, status


# ---------------------------------------------------------------- requests

class _Request(BaseModel):
    model_config = ConfigDict(extra="forbid")
    timeout: Optional[float] = Field(None, gt=0, description="seconds this request may take, at most the "
                                     "server's limit (its default)")


class _Scored(_Request):
    metric: Literal["tanimoto", "dice", "cosine", "tversky"] = "tanimoto"
    alpha: Optional[float] = Field(None, description="tversky: the weight of the query's own bits")
    beta: Optional[float] = Field(None, description="tversky: the weight of the molecule's own bits")


class _One(_Scored):
    query: Optional[str] = Field(None, description="a SMILES text or a bit string of the database's length")
    query_id: Optional[str] = Field(None, description="the ID of a stored molecule, instead of query")


class SearchRequest(_One):
    threshold: float = Field(0.7, ge=0, le=1)
    limit: Optional[int] = Field(None, ge=0, description="at most this many hits, best first (default 100, or the "
                                 "server's limit when lower)")
    smiles: bool = Field(False, description="add each hit's stored SMILES")
    depict: bool = Field(False, description="add each hit's structure as an SVG text (and the query's)")


class TopKRequest(_One):
    k: int = Field(..., ge=0)
    threshold: float = Field(0.0, ge=0, le=1)
    smiles: bool = False
    depict: bool = False


class CountRequest(_One):
    threshold: float = Field(0.7, ge=0, le=1)


class BatchSearchRequest(_Scored):
    queries: list[str] = Field(..., description="SMILES texts or bit strings")
    threshold: float = Field(0.7, ge=0, le=1)
    limit: Optional[int] = Field(None, ge=0, description="as in a search")
    smiles: bool = False


class BatchTopKRequest(_Scored):
    queries: list[str]
    k: int = Field(..., ge=0)
    threshold: float = Field(0.0, ge=0, le=1)
    smiles: bool = False


class SmilesRequest(_Request):
    ids: list[str]


# ---------------------------------------------------------------- answers (for the schema)

class Hit(BaseModel):
    id: str
    score: float = Field(description="the double-precision score, as the package's (id, score) tuples hold it")
    smiles: Optional[str] = None
    svg: Optional[str] = None


class SearchAnswer(BaseModel):
    hits: list[Hit]
    truncated: bool = Field(description="more molecules reach the threshold than the limit let through")
    query_svg: Optional[str] = None


class TopKAnswer(BaseModel):
    hits: list[Hit]
    query_svg: Optional[str] = None


class BatchEntry(BaseModel):
    hits: Optional[list[Hit]] = None
    truncated: Optional[bool] = None
    error: Optional[str] = Field(None, description="why this query could not be searched")


class BatchAnswer(BaseModel):
    results: list[BatchEntry]


class Problem(BaseModel):
    error: str
    bound: Optional[str] = Field(None, description="the server's bound the request went past")


# ---------------------------------------------------------------- the service

class Service:
    """The engine, its threads and the bounds, shared by every request."""

    def __init__(self, engine: Any, limits: Limits, workers: int, info: dict[str, Any]):
        self.engine, self.limits, self.info = engine, limits, info
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="korvane-search")
        self.batcher = Batcher(lambda: self.engine, self.pool, workers)
        params = engine._usable_params()
        # The store builds its ID index on the first look-up (half a second
        # for 1.6 million molecules): now, not in a caller's search.
        engine._held_smiles(["\x00"])
        try:
            self._depicter: Optional[Depicter] = Depicter(params)
            self._depicter.svg(self._depicter.mol("CC"))  # RDKit's drawing code loads on first use: not in a search
        except ImportError:
            self._depicter = None

    def depicter(self) -> Depicter:
        if self._depicter is None:
            raise ValueError("depict draws structures with RDKit, which this server lacks: pip install rdkit")
        return self._depicter

    def deadline(self, asked: Optional[float]) -> "Deadline":
        """When a request's time runs out: its own ``timeout`` or the server's."""
        if asked is not None and asked > self.limits.timeout:
            raise BoundError(f"timeout {asked:g} s is above this server's limit of {self.limits.timeout:g} s "
                             "per request", "timeout")
        return Deadline(self.limits.timeout if asked is None else asked)

    async def run(self, work: Callable[[], Any], deadline: "Deadline") -> Any:
        """``work()`` on a search thread within the request's time."""
        future = self.pool.submit(work)
        try:
            return await asyncio.wait_for(asyncio.wrap_future(future), deadline.left())
        except asyncio.TimeoutError:
            future.cancel()  # a request still waiting for a thread never starts
            raise self._late(deadline) from None

    async def hits(self, k: int, threshold: float, metric: Metric, body: "_One",
                   deadline: "Deadline") -> list[tuple[str, float]]:
        """The k best hits of a request's query, searched with the others waiting alike."""
        try:
            return await self.batcher.hits(k, threshold, metric, body.query, body.query_id, deadline.left())
        except asyncio.TimeoutError:
            raise self._late(deadline) from None

    def _late(self, deadline: "Deadline") -> BoundError:
        return BoundError(f"the request took longer than the {deadline.allowed:g} s it may take (the server's "
                          f"limit is {self.limits.timeout:g} s); raise the threshold or ask for fewer hits", "timeout")

    def limit(self, asked: Optional[int]) -> int:
        """A search's limit: 100 hits unless the caller or the server's bound asks for fewer."""
        if asked is None:
            return min(DEFAULT_LIMIT, self.limits.max_hits)
        self.bound_hits(asked, "limit")
        return asked

    def bound_hits(self, asked: int, name: str) -> None:
        if asked > self.limits.max_hits:
            raise BoundError(f"{name} {asked} is above this server's limit of {self.limits.max_hits} hits per "
                             "answer", "max_hits")

    def bound_batch(self, size: int) -> None:
        if size > self.limits.max_batch:
            raise BoundError(f"{size} queries are above this server's limit of {self.limits.max_batch} queries "
                             "per batch", "max_batch")

    def bound_depictions(self, asked: int, depict: bool) -> None:
        if depict and asked > self.limits.max_depictions:
            raise BoundError(f"depict draws every hit: {asked} are above this server's limit of "
                             f"{self.limits.max_depictions} depictions per answer", "max_depictions")

    async def listed(self, found: list[tuple[str, float]], smiles: bool, deadline: "Deadline") -> list[dict]:
        """Hits as the answer lists them; their SMILES are read on a search thread."""
        if smiles and found:
            return await self.run(lambda: self.hits_listed(found, True, False), deadline)
        return [{"id": mol_id, "score": score} for mol_id, score in found]

    # -------------------------------------------------------- the work, on a search thread

    def hits_listed(self, found: list[tuple[str, float]], smiles: bool, depict: bool,
                    query: Optional[QueryShape] = None, held: Optional[dict[str, str]] = None) -> list[dict[str, Any]]:
        """Hits as the answer lists them; ``held``: their SMILES, when looked up already."""
        out = [{"id": mol_id, "score": score} for mol_id, score in found]
        if smiles or depict:
            if held is None:
                held = self.engine.smiles_of(mol_id for mol_id, _ in found)
            depicter = self.depicter() if depict else None
            for hit in out:
                if smiles:
                    hit["smiles"] = held[hit["id"]]
                if depicter is not None:
                    hit["svg"] = depicter.svg(depicter.mol(held[hit["id"]]), query)
        return out

    def depicted(self, body: "_One", k: int, threshold: float, metric: Metric,
                 keep: int) -> tuple[dict[str, Any], int]:
        """The first ``keep`` of the k best hits with their drawings, and the
        query's drawing (none for a bit string), the query fingerprinted
        once; and how many hits were found."""
        depicter = self.depicter()
        if body.query_id is not None:
            bits, text = self.engine._held(body.query_id)  # the stored fingerprint and SMILES, in one look-up
        else:
            bits, text = self.engine.to_bit_string(body.query), body.query
        mol = None if set(text) <= {"0", "1"} else depicter.mol(text)
        found = self.engine._hit_arrays([bits], k, threshold, metric=metric).lists()[0]
        hits = self.hits_listed(found[:keep], body.smiles, True, QueryShape(mol, bits))
        return {"hits": hits, "query_svg": depicter.svg(mol)}, len(found)

    def batch(self, queries: list[str], k: int, threshold: float, metric: Any, smiles: bool,
              truncating: bool) -> list[dict[str, Any]]:
        engine = self.engine
        bit_strings, unusable = engine._bit_strings(queries)
        entries: list[dict[str, Any]] = [{"error": str(unusable[i])} if i in unusable else {}
                                         for i in range(len(queries))]
        usable = [i for i in range(len(queries)) if i not in unusable]
        if usable:
            found = engine._hit_arrays([bit_strings[i] for i in usable], k + truncating, threshold, 1,
                                       metric).lists()
            # One look-up of every query's hits, not one per query.
            held = engine.smiles_of(mol_id for hits in found for mol_id, _ in hits[:k]) if smiles else None
            for i, hits in zip(usable, found):
                entries[i] = {"hits": self.hits_listed(hits[:k], smiles, False, held=held)}
                if truncating:
                    entries[i]["truncated"] = len(hits) > k
        return entries

    def close(self) -> None:
        self.pool.shutdown(wait=True, cancel_futures=True)


def describe(engine: Any, mode: str) -> dict[str, Any]:
    """What GET /api/info tells of the database (its name, never its path)."""
    from ..library import LibraryEngine
    from ..library.engine import library_info

    params = engine._usable_params()
    info: dict[str, Any] = {
        "fp_bits": engine.fp_bits,
        "fp": params.to_text() if params else None,
        "fingerprint": params.describe() if params else None,
        "mode": mode,
    }
    if isinstance(engine, LibraryEngine):
        held = library_info(engine.path)
        info.update(name=os.path.basename(held["library"]), library=True, molecules=held["molecules"],
                    shards=len(held["shards"]), size_bytes=held["size_bytes"])
    else:
        info.update(name=os.path.basename(engine.path), library=False, molecules=engine.fp_store.num_mols,
                    size_bytes=os.path.getsize(engine.path))
    return info


def _problem(status: int, message: str, bound: Optional[str] = None, headers: Optional[dict] = None) -> JSONResponse:
    body: dict[str, Any] = {"error": message}
    if bound is not None:
        body["bound"] = bound
    return JSONResponse(body, status_code=status, headers=headers)


def _static(name: str) -> str:
    return resources.files(__package__).joinpath("static", name).read_text(encoding="utf-8")


def create_app(engine: Any, limits: Limits = Limits(), *, token: Optional[str] = None, workers: Optional[int] = None,
               mode: str = "memory", access_log: bool = True) -> Any:
    """The ASGI application over ``engine`` (which the caller opens and
    closes). ``token``: every request but the page, its files and /health
    must carry ``Authorization: Bearer <token>``. ``workers``: searches run
    at once (default: the cores available)."""
    service = Service(engine, limits, workers or available_cores(), describe(engine, mode))

    api = FastAPI(title="korvane", version=__version__, docs_url=None, redoc_url=None,
                  description="Exact similarity search over the molecular fingerprints of one korvane database "
                              "or sharded library. Scores are the double-precision quotients RDKit gives.")
    api.state.service = service

    @api.exception_handler(BoundError)
    async def _bound(request: Request, exc: BoundError) -> JSONResponse:
        return _problem(exc.status, str(exc), exc.bound)

    @api.exception_handler(QueryError)
    async def _query(request: Request, exc: QueryError) -> JSONResponse:
        return _problem(400, str(exc))

    @api.exception_handler(KeyError)
    async def _unknown(request: Request, exc: KeyError) -> JSONResponse:
        return _problem(404, f"no molecule has the ID {exc.args[0]!r}")

    @api.exception_handler(ValueError)
    @api.exception_handler(TypeError)
    async def _bad_value(request: Request, exc: Exception) -> JSONResponse:
        return _problem(422, str(exc))

    @api.exception_handler(RequestValidationError)
    async def _invalid(request: Request, exc: RequestValidationError) -> JSONResponse:
        errors = exc.errors()
        first = errors[0] if errors else {}
        where = ".".join(str(part) for part in first.get("loc", ()) if part != "body")
        message = f"{where}: {first.get('msg', 'invalid request')}" if where else first.get("msg", "invalid request")
        return _problem(422, message)

    def _check_one(body: _One) -> None:
        if (body.query is None) == (body.query_id is None):
            raise ValueError("give a query (a SMILES text or a bit string) or a query_id, one of the two")

    problems = {400: {"model": Problem}, 404: {"model": Problem}, 413: {"model": Problem}, 422: {"model": Problem}}

    @api.get("/health", include_in_schema=False)
    async def health() -> JSONResponse:
        return JSONResponse({"status": "ok"})

    @api.get("/api/info", summary="The database and the server's bounds")
    async def info() -> JSONResponse:
        return JSONResponse({**service.info, "version": __version__, "metrics": list(METRICS),
                             "limits": asdict(service.limits)})

    @api.post("/api/search", response_model=SearchAnswer, responses=problems,
              summary="Molecules scoring at least the threshold, best first")
    async def search(body: SearchRequest) -> JSONResponse:
        _check_one(body)
        limit = service.limit(body.limit)
        service.bound_depictions(limit, body.depict)
        metric = check_metric(body.metric, body.alpha, body.beta)
        if not body.depict:
            deadline = service.deadline(body.timeout)
            found = await service.hits(limit + 1, body.threshold, metric, body, deadline)
            return JSONResponse({"hits": await service.listed(found[:limit], body.smiles, deadline),
                                 "truncated": len(found) > limit})

        def work() -> dict[str, Any]:
            answer, found = service.depicted(body, limit + 1, body.threshold, metric, limit)
            return {**answer, "truncated": found > limit}

        return JSONResponse(await service.run(work, service.deadline(body.timeout)))

    @api.post("/api/top_k", response_model=TopKAnswer, responses=problems,
              summary="The k best hits scoring at least the threshold")
    async def top_k(body: TopKRequest) -> JSONResponse:
        _check_one(body)
        service.bound_hits(body.k, "k")
        service.bound_depictions(body.k, body.depict)
        metric = check_metric(body.metric, body.alpha, body.beta)
        if not body.depict:
            deadline = service.deadline(body.timeout)
            found = await service.hits(body.k, body.threshold, metric, body, deadline)
            return JSONResponse({"hits": await service.listed(found, body.smiles, deadline)})

        def work() -> dict[str, Any]:
            return service.depicted(body, body.k, body.threshold, metric, body.k)[0]

        return JSONResponse(await service.run(work, service.deadline(body.timeout)))

    @api.post("/api/count", responses=problems, summary="How many molecules score at least the threshold")
    async def count(body: CountRequest) -> JSONResponse:
        _check_one(body)
        check_metric(body.metric, body.alpha, body.beta)

        def work() -> dict[str, int]:
            return {"count": service.engine.count(body.query, body.threshold, query_id=body.query_id,
                                                  metric=body.metric, alpha=body.alpha, beta=body.beta)}

        return JSONResponse(await service.run(work, service.deadline(body.timeout)))

    @api.post("/api/batch_search", response_model=BatchAnswer, responses=problems,
              summary="search for each query; a query that cannot be searched gets an error, not the batch")
    async def batch_search(body: BatchSearchRequest) -> JSONResponse:
        service.bound_batch(len(body.queries))
        limit = service.limit(body.limit)
        metric = check_metric(body.metric, body.alpha, body.beta)

        def work() -> dict[str, Any]:
            return {"results": service.batch(body.queries, limit, body.threshold, metric, body.smiles, True)}

        return JSONResponse(await service.run(work, service.deadline(body.timeout)))

    @api.post("/api/batch_top_k", response_model=BatchAnswer, responses=problems,
              summary="top_k for each query; a query that cannot be searched gets an error, not the batch")
    async def batch_top_k(body: BatchTopKRequest) -> JSONResponse:
        service.bound_batch(len(body.queries))
        service.bound_hits(body.k, "k")
        metric = check_metric(body.metric, body.alpha, body.beta)

        def work() -> dict[str, Any]:
            return {"results": service.batch(body.queries, body.k, body.threshold, metric, body.smiles, False)}

        return JSONResponse(await service.run(work, service.deadline(body.timeout)))

    @api.get("/api/molecules/{mol_id:path}", responses=problems, summary="A stored molecule's SMILES")
    async def molecule(mol_id: str) -> JSONResponse:
        def work() -> dict[str, str]:
            return {"id": mol_id, "smiles": service.engine.smiles(mol_id)}

        return JSONResponse(await service.run(work, service.deadline(None)))

    @api.post("/api/smiles", responses=problems, summary="The stored SMILES of many IDs (null for an unknown ID)")
    async def smiles(body: SmilesRequest) -> JSONResponse:
        service.bound_hits(len(body.ids), "ids")

        def work() -> dict[str, Any]:
            return {"smiles": service.engine._held_smiles(body.ids)}

        return JSONResponse(await service.run(work, service.deadline(body.timeout)))

    @api.get("/", include_in_schema=False)
    async def page() -> HTMLResponse:
        return HTMLResponse(_static("index.html"))

    api.mount("/static", StaticFiles(packages=[(__package__, "static")]), name="static")
    return Gate(api, service, token, access_log)


class Gate:
    """What every request passes before the application: the token, the
    body's size and the access log (a JSON line per request)."""

    def __init__(self, app: Any, service: Service, token: Optional[str], access_log: bool):
        self.app, self.service, self.access_log = app, service, access_log
        self._token = None if token is None else f"Bearer {token}".encode()

    async def __call__(self, scope: dict, receive: Callable, send: Callable) -> None:
        if scope["type"] == "lifespan":
            await self.app(scope, receive, send)
            return
        if scope["type"] != "http":  # nothing here speaks WebSocket
            await send({"type": "websocket.close", "code": 1003})
            return
        started = time.perf_counter()
        status = [0]

        async def sending(message: dict) -> None:
            if message["type"] == "http.response.start":
                status[0] = message["status"]
            await send(message)

        try:
            await self._pass(scope, receive, sending)
        finally:
            if self.access_log:
                client = scope.get("client")
                ACCESS.info(json.dumps({
                    "time": datetime.now(timezone.utc).isoformat(timespec="milliseconds"),
                    "client": client[0] if client else None, "method": scope["method"], "path": scope["path"],
                    "status": status[0], "ms": round((time.perf_counter() - started) * 1000, 3)}))

    async def _pass(self, scope: dict, receive: Callable, send: Callable) -> None:
        headers = dict(scope["headers"])
        path = scope["path"]
        if self._token is not None and not (path in PUBLIC or path.startswith(PUBLIC[-1])):
            given = headers.get(b"authorization", b"")
            if not hmac.compare_digest(given, self._token):
                message = "this server needs a bearer token" if not given else "the bearer token is not this server's"
                await _problem(401, message, headers={"WWW-Authenticate": "Bearer"})(scope, receive, send)
                return
        limit = self.service.limits.max_body
        declared = headers.get(b"content-length")
        if declared is not None and (not declared.isdigit() or int(declared) > limit):
            await _problem(413, f"the request's body is above this server's limit of {limit} bytes",
                           "max_body")(scope, receive, send)
            return
        if declared is not None:
            await self.app(scope, receive, send)
            return
        # A body of no declared length (sent in chunks) is read here, up to the
        # bound: the application would answer a failed read as a bad body.
        chunks, size, more = [], 0, True
        while more:
            message = await receive()
            if message["type"] != "http.request":
                return  # the client went away
            chunks.append(message.get("body", b""))
            size += len(chunks[-1])
            if size > limit:
                await _problem(413, f"the request's body is above this server's limit of {limit} bytes",
                               "max_body")(scope, receive, send)
                return
            more = message.get("more_body", False)
        body = b"".join(chunks)
        replayed = False

        async def replay() -> dict:
            nonlocal replayed
            if not replayed:
                replayed = True
                return {"type": "http.request", "body": body, "more_body": False}
            return await receive()

        await self.app(scope, replay, send)
