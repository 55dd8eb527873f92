"""Serves KVD.html from this machine, for the tests (web/test_page.py) and
the benchmark (bench/web_bench.py): the page as a served page gets, which
it does not get opened from disk, the browser's private file system. Or
serves the installable copy's folder (KVD-app/)."""
import http.server
import os
import threading

TYPES = {'.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.png': 'image/png',
         '.webmanifest': 'application/manifest+json'}


def page_server(path):
    """An HTTP server on this machine that serves the page at /<its file name>, and nothing else; or, for a
    folder, its files at /<name> (and index.html at /). `asked` lists the paths it was asked for."""
    if os.path.isdir(path):
        names = {'/' + n: os.path.join(path, n) for n in os.listdir(path)}
        names['/'] = os.path.join(path, 'index.html')
    else:
        names = {'/' + os.path.basename(path): path}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked = self.path.split('?')[0]
            server.asked.append(asked)
            if asked not in names:
                self.send_error(404)
                return
            with open(names[asked], 'rb') as f:
                body = f.read()
            self.send_response(200)
            self.send_header('Content-Type', TYPES.get(os.path.splitext(names[asked])[1], 'application/octet-stream'))
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.asked = []  # the paths asked for, in order
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
