#!/usr/bin/python3
"""DNS messages made and read by dnspython, for the tests of the DNS codec and the resolver.

  dns_tool.py parse-query      hex query on stdin -> JSON description on stdout
  dns_tool.py answer           JSON answer spec on stdin -> hex answer on stdout

An answer spec: {"query": hex of the query (optional), "name": ..., "type": "A",
"rcode": "NOERROR", "records": [[owner, type, ttl, data], ...]}. The answer is written by
dnspython with name compression.
"""
import json
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.rrset


def describe_query(wire):
    message = dns.message.from_wire(wire)
    question = message.question[0]
    padding = [o for o in message.options if o.otype == dns.edns.OptionType.PADDING]
    return {
        "id": message.id,
        "flags": int(message.flags),
        "questions": len(message.question),
        "name": question.name.to_text(),
        "type": int(question.rdtype),
        "class": int(question.rdclass),
        "edns": message.edns,
        "payload": message.payload,
        "ednsflags": int(message.ednsflags),
        "padding": [len(o.to_wire()) if hasattr(o, "to_wire") else -1 for o in padding],
        "length": len(wire),
    }


def build_answer(spec):
    if "query" in spec:
        query = dns.message.from_wire(bytes.fromhex(spec["query"]))
        response = dns.message.make_response(query)
        response.use_edns(False)
    else:
        query = dns.message.make_query(spec["name"], spec.get("type", "A"))
        query.id = spec.get("id", 0)
        response = dns.message.make_response(query)
        response.use_edns(False)
    response.set_rcode(dns.rcode.from_text(spec.get("rcode", "NOERROR")))
    for owner, rtype, ttl, data in spec.get("records", []):
        response.answer.append(dns.rrset.from_text(owner, ttl, "IN", rtype, data))
    return response.to_wire()


def main():
    command = sys.argv[1]
    if command == "parse-query":
        print(json.dumps(describe_query(bytes.fromhex(sys.stdin.read().strip()))))
    elif command == "answer":
        print(build_answer(json.loads(sys.stdin.read())).hex())
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
