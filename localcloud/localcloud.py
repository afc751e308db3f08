#!/usr/bin/python3
"""Runs the local cloud until SIGTERM or SIGINT (or, if asked, until stdin closes).

Prints the services' addresses as one JSON line on stdout once every service listens.
"""

import argparse
import json
import os
import select
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zcloud import pki  # noqa: E402
from zcloud.app import PORT_NAMES, LocalCloud  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description="Local double of the Zembra cloud services.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--url-host", help="host name written in the addresses (default: --host)")
    for name in PORT_NAMES:
        p.add_argument("--%s-port" % name, type=int, default=0,
                       help="port of %s (0: any free)" % name)
    p.add_argument("--devcommands-port", type=int, default=None,
                   help="also serve the command service over plain HTTP on this port (0: any "
                   "free), for development runs of the agent (they call http://localhost:19000)")
    p.add_argument("--data-dir", help="directory for the CA file and objects (default: a temporary "
                   "directory removed at exit)")
    p.add_argument("--addresses-file", help="also write the addresses JSON to this file")
    p.add_argument("--instance-id")
    p.add_argument("--compartment-id")
    p.add_argument("--tenancy-id")
    p.add_argument("--realm", help="realm key (default zr1)")
    p.add_argument("--realm-domain", help="realm's second-level domain")
    p.add_argument("--region", help="region identifier (default us-tacoma-1)")
    p.add_argument("--region-key", help="region short code (default tac)")
    p.add_argument("--namespace", help="object storage namespace shown in the addresses")
    p.add_argument("--settings", help="initial settings as a JSON object (see README)")
    p.add_argument("--tls-name", action="append", default=[],
                   help="extra DNS name for the TLS certificate (repeatable)")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when stdin reaches end of file (a parent that dies takes us along)")
    p.add_argument("--record-dir", help="record every secret handed out (planted.jsonl) and what "
                   "clients sent (received.jsonl) in this directory, for leak scans")
    p.add_argument("--bad-tls", action="store_true",
                   help="also serve two listeners with certificates a client must refuse (a wrong "
                   "name, an untrusted CA): addresses under badTls, connections at GET /bad-tls")
    p.add_argument("--verbose", action="store_true", help="log every request on stderr")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    settings = json.loads(args.settings) if args.settings else {}
    for key, value in (("realmKey", args.realm), ("realmDomain", args.realm_domain),
                       ("regionIdentifier", args.region), ("regionKey", args.region_key),
                       ("namespace", args.namespace)):
        if value is not None:
            settings[key] = value

    wake_r, wake_w = os.pipe()
    os.set_blocking(wake_w, False)

    def on_signal(signum, frame):
        try:
            os.write(wake_w, b"s")
        except BlockingIOError:
            pass

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    cloud = LocalCloud(
        host=args.host, url_host=args.url_host,
        ports={name: getattr(args, "%s_port" % name) for name in PORT_NAMES},
        data_dir=args.data_dir, instance_id=args.instance_id, compartment_id=args.compartment_id,
        tenancy_id=args.tenancy_id, settings=settings,
        tls_names=tuple(pki.DEFAULT_TLS_NAMES) + tuple(args.tls_name), verbose=args.verbose,
        dev_commands_port=args.devcommands_port, record_dir=args.record_dir,
        bad_tls=args.bad_tls)
    try:
        try:
            addresses = cloud.start()
        except OSError as err:
            sys.stderr.write("localcloud: %s\n" % err)
            return 2
        line = json.dumps(addresses, sort_keys=True)
        if args.addresses_file:
            tmp = args.addresses_file + ".tmp"
            with open(tmp, "w") as out:
                out.write(line + "\n")
            os.replace(tmp, args.addresses_file)
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

        watched = [wake_r] + ([sys.stdin.fileno()] if args.exit_on_stdin_eof else [])
        while True:
            readable, _, _ = select.select(watched, [], [])
            if wake_r in readable:
                break
            if os.read(sys.stdin.fileno(), 4096) == b"":
                break
    finally:
        cloud.stop()
        if args.addresses_file:
            try:
                os.unlink(args.addresses_file)
            except FileNotFoundError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
