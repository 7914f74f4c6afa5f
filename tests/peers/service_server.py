"""A loopback HTTPS server for the service clients' tests: http.server behind ssl with a
throwaway certificate for 127.0.0.1 (made by `openssl req -x509`), which the clients'
curl trusts through CURL_CA_BUNDLE. Each route answers a fixed status and body; every
request is recorded (method, path, headers, body) so a test can check what was sent."""

import http.server
import os
import ssl
import subprocess
import threading


def make_certificate(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    return cert, key


class ServiceServer:
    def __init__(self, folder, tls=True):
        self.routes = {}  # path -> (status, bytes, content type)
        self.requests = []
        self.cert = None
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                server.requests.append({"method": self.command, "path": self.path,
                                        "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body})
                status, payload, ctype = server.routes.get(self.path, (404, b'{"error":"no route"}', "application/json"))
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = _answer
            do_POST = _answer

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls:
            self.cert, key = make_certificate(folder)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.cert, key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.base = f"{'https' if tls else 'http'}://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def route(self, path, status, body, ctype="application/json"):
        if isinstance(body, str):
            body = body.encode()
        self.routes[path] = (status, body, ctype)

    def paths(self, method=None):
        return [r["path"] for r in self.requests if method is None or r["method"] == method]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
