"""Serves KVD.html from this machine, for the tests (web/test_page.py) and
the benchmark (bench/web_bench.py): the page as a served page gets, which
it does not get opened from disk, the browser's private file system."""
import http.server
import os
import threading


def page_server(path):
    """An HTTP server on this machine that serves the page at /<its file name>, and nothing else; `asked`
    lists the paths it was asked for."""
    with open(path, 'rb') as f:
        body = f.read()
    name = '/' + os.path.basename(path)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            server.asked.append(self.path.split('?')[0])
            if self.path.split('?')[0] != name:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header('Content-Type', 'text/html; charset=utf-8')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.asked = []  # the paths asked for, in order
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
