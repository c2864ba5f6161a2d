"""Stand-in for the framework's log viewer server (``torvane.log.commands.server``).

``LogViewerServer`` is the first base of ``BrowseServer``; the second is the live view's
``LiveViewSIO``, an aiohttp application. It takes ``archive`` and ``latest``, hands every other
keyword on to the live view, keeps an ``ArchiveRegistry`` in ``archives`` and answers the browser
with JSON:

    GET /api/info                                   mode, latest flag, result id of the shown run
    GET /results?offset=&limit=                     archive list page (``results_list``)
    GET /results/{rid}                              one run: overview, task names, results record
    GET /results/{rid}/sections/{sid}/log           section log page by bytes (offset, limit)
    GET /results/{rid}/sections/{sid}/lines         section log page by lines (offset, limit)
    GET /results/{rid}/sections/{sid}/executions    device command executions of a section
    GET /results/{rid}/sections/{sid}/executions/{eid}   one execution and its log
    GET /results/{rid}/files                        the archive's file tree
    GET /results/{rid}/file?path=                   one file of the archive (text view)

plus one static page (``/``, files under ``/static/``) with which a person browses the runs.
Names that come from the browser reach the archive only through its checked operations
(``listdir``/``read_file`` refuse names outside the cache directory, sections and executions are
looked up by id); a browser never names the file that ``read_bytes``/``read_lines`` open.
"""

import functools
import json
import logging
import pathlib

from aiohttp import web

from torvane.log.commands import archive_registry

logger = logging.getLogger(__name__)

STATIC_DIR = pathlib.Path(__file__).with_name("static")

# Values of a results record that JSON cannot show (dates, paths) are sent as their text.
_dumps = functools.partial(json.dumps, default=str)


class _Refusal(Exception):
    """A request that is answered with an error status and a JSON "detail"."""

    def __init__(self, status, detail):
        super().__init__(detail)
        self.status = status
        self.detail = detail


def _int_param(request, name, default):
    raw = request.query.get(name)
    if raw is None or raw == "":
        return default
    try:
        return int(raw)
    except ValueError:
        raise _Refusal(400, f"{name} must be an integer, not {raw!r}") from None


class LogViewerServer:
    """The viewer's HTTP server; an aiohttp application once combined with ``LiveViewSIO``."""

    def __init__(self, archive=None, latest=False, **kwargs):
        super().__init__(**kwargs)
        self.archive = archive
        self.latest = bool(latest)
        self._default_header = {"Cache-Control": "no-store"}
        self.archives = archive_registry.ArchiveRegistry()
        if archive is not None:
            # Archive mode: the shown archive gets its registry id, which is also the result id
            # that unlocks the results list. The registry serves the caller's own Archive object,
            # so that one cache directory backs everything shown.
            self.res_uuid = self.archives.add_archive(archive.file)
            self.archives.archive_index[self.res_uuid] = archive
        self._add_routes()

    # -- routes ---------------------------------------------------------------------------

    def _add_routes(self):
        def route(handler):
            # Handlers are looked up on the object at request time, so that a subclass's
            # override (BrowseServer.results_list) answers.
            async def call(request):
                try:
                    return await getattr(self, handler)(request)
                except _Refusal as refusal:
                    return self._json({"detail": refusal.detail}, status=refusal.status)

            return call

        self.router.add_get("/", self.index)
        self.router.add_get("/api/info", route("info"))
        self.router.add_get("/results", route("results_list"))
        self.router.add_get("/results/{result_id}", route("result_detail"))
        base = "/results/{result_id}/sections/{section_id}"
        self.router.add_get(base + "/log", route("section_log"))
        self.router.add_get(base + "/lines", route("section_lines"))
        self.router.add_get(base + "/executions", route("section_executions"))
        self.router.add_get(base + "/executions/{execution_id}", route("execution_detail"))
        self.router.add_get("/results/{result_id}/files", route("file_tree"))
        self.router.add_get("/results/{result_id}/file", route("file_view"))
        self.router.add_static("/static/", STATIC_DIR)

    def _json(self, data, status=200):
        return web.json_response(data, status=status, headers=self._default_header, dumps=_dumps)

    async def index(self, request):
        return web.FileResponse(STATIC_DIR / "index.html", headers=self._default_header)

    async def info(self, request):
        return self._json(
            {
                "mode": "live" if getattr(self, "runinfo_dir", None) else "archive",
                "latest": self.latest,
                "result_id": getattr(self, "res_uuid", None) or None,
            }
        )

    async def results_list(self, request):
        offset = _int_param(request, "offset", 0)
        limit = _int_param(request, "limit", 10)
        if offset < 0 or limit < 0:
            raise _Refusal(400, "offset and limit must not be negative")
        return self._json(await self.archives.get_archives(offset=offset, limit=limit))

    async def _results(self, request):
        result_id = request.match_info["result_id"]
        if not await self.archives.archive_exists(result_id):
            raise _Refusal(404, f"Result {result_id} not found")
        try:
            return await self.archives.get_results(result_id)
        except Exception as exc:
            logger.debug("parse of %s failed", result_id, exc_info=True)
            raise _Refusal(500, str(exc)) from None

    async def _section(self, request):
        results = await self._results(request)
        section_id = request.match_info["section_id"]
        section = results.get_section(section_id)
        if section is None:
            raise _Refusal(404, f"Section {section_id} not found")
        return section

    async def result_detail(self, request):
        results = await self._results(request)
        return self._json(
            {
                "result_id": request.match_info["result_id"],
                "overview": results.get_overview(),
                "tasks": results.get_task_names(),
                "results": results.results,
            }
        )

    @staticmethod
    async def _log_page(read):
        try:
            return await read
        except (FileNotFoundError, IsADirectoryError) as exc:
            raise _Refusal(404, f"Log file not found: {pathlib.Path(exc.filename or '').name}") from None
        except UnicodeDecodeError as exc:
            raise _Refusal(422, f"Log cannot be decoded: {exc.reason}") from None
        except Exception as exc:  # "Section {} doesn't have a logfile." and the like
            raise _Refusal(404, str(exc)) from None

    async def section_log(self, request):
        section = await self._section(request)
        offset = _int_param(request, "offset", 0)
        limit = _int_param(request, "limit", 0)
        if offset < 0:
            raise _Refusal(400, "offset must not be negative")
        return self._json(await self._log_page(section.read_logs(offset=offset, limit=limit)))

    async def section_lines(self, request):
        section = await self._section(request)
        offset = _int_param(request, "offset", None)
        limit = _int_param(request, "limit", None)
        if (offset is None) != (limit is None):
            raise _Refusal(400, "give both offset and limit, or neither")
        return self._json(await self._log_page(section.read_log_lines(offset=offset, limit=limit)))

    async def section_executions(self, request):
        section = await self._section(request)
        return self._json(await self._log_page(section.all_executions()))

    async def execution_detail(self, request):
        section = await self._section(request)
        execution_id = request.match_info["execution_id"]
        execution = await self._log_page(section.get_execution(execution_id))
        if execution is None:
            raise _Refusal(404, f"Execution {execution_id} not found")
        page = await self._log_page(execution.read_logs())
        return self._json({"execution": execution.to_json(), "log": page})

    async def _archive(self, request):
        result_id = request.match_info["result_id"]
        if not await self.archives.archive_exists(result_id):
            raise _Refusal(404, f"Result {result_id} not found")
        return await self.archives.get_archive(result_id)

    async def file_tree(self, request):
        archive = await self._archive(request)
        try:
            return self._json(await archive.listdir())
        except Exception as exc:
            raise _Refusal(500, f"Cannot list the archive: {exc}") from None

    async def file_view(self, request):
        archive = await self._archive(request)
        path = request.query.get("path", "")
        if not path:
            raise _Refusal(400, "path is required")
        try:
            return self._json(await archive.read_file(path))
        except Exception:
            # Missing, a folder, undecodable: the archive's own refusal view.
            return self._json({"filename": path, "file_content": "Could not read file."})

    # -- running ----------------------------------------------------------------------------

    def serve(self, sock):
        """Runs the viewer on the caller's listening socket until Ctrl-C (or SIGTERM)."""
        web.run_app(self, sock=sock, print=None, shutdown_timeout=5)
