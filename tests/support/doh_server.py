#!/usr/bin/python3
"""A fake DNS-over-HTTPS resolver on 127.0.0.1 for the tests, answering with dnspython.

  doh_server.py CERT KEY CONFIG LOG

CONFIG is a JSON object: {"status": default HTTP status (optional), "names": {name: entry}}
where an entry is {"status": 500} for a failing reply, or {"rcode": "NXDOMAIN", "A": [[address,
ttl], ...], "AAAA": [...], "CNAME": target}. Names not listed get NXDOMAIN. Every request is
appended to LOG as "name type content-type accept user-agent". Prints "PORT <n>" when ready.
"""
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset

CERT, KEY, CONFIG, LOG = sys.argv[1:5]
log_lock = threading.Lock()


def config():
    with open(CONFIG) as f:
        return json.load(f)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        query = dns.message.from_wire(body)
        question = query.question[0]
        name = question.name.to_text()
        rtype = dns.rdatatype.to_text(question.rdtype)
        with log_lock, open(LOG, "a") as log:
            log.write("%s %s %s %s %s\n" % (name, rtype, self.headers.get("Content-Type"),
                                            self.headers.get("Accept"), self.headers.get("User-Agent")))
        settings = config()
        entry = settings.get("names", {}).get(name)
        status = (entry or {}).get("status", settings.get("status", 200))
        if status != 200:
            self.reply(status)
            return
        response = dns.message.make_response(query)
        response.use_edns(False)
        if entry is None:
            response.set_rcode(dns.rcode.NXDOMAIN)
        else:
            response.set_rcode(dns.rcode.from_text(entry.get("rcode", "NOERROR")))
            if "CNAME" in entry:
                response.answer.append(dns.rrset.from_text(name, 300, "IN", "CNAME", entry["CNAME"]))
            for address, ttl in entry.get(rtype, []):
                response.answer.append(dns.rrset.from_text(entry.get("CNAME", name), ttl, "IN", rtype, address))
        self.reply(200, response.to_wire())


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
