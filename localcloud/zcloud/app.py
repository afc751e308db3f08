"""Starts and stops a whole local cloud: keys, certificates, and one server per service."""

import ipaddress
import os
import shutil
import ssl
import tempfile

from . import pki, tlstrap, util
from .admin import AdminService
from .artifacts import GenericArtifactService
from .cloud import Cloud, Identity
from .commands import CommandService
from .federation import FederationService
from .httpcore import Runner, Server, stop_all
from .imds import MetadataService
from .objectstore import ObjectStorageService
from .record import Recorder
from .secrets import SecretsService

PORT_NAMES = ("imds", "federation", "commands", "iaas", "objectstorage", "artifacts", "secrets",
              "admin")
# The command service over plain HTTP, served only when a port is asked for.
DEV_COMMANDS = "devcommands"


class LocalCloud:
    """One local cloud. start() returns once every service listens; stop() ends all threads.

    ports: service name -> port (0 or missing: any free port). url_host: the host name written in
    the addresses (the servers always listen on `host`). dev_commands_port: when not None, the
    command service is also served over plain HTTP on this port (0: any free), as a development
    run of the agent expects it at http://localhost:19000. record_dir: where the secrets handed
    out and the messages received are recorded (record.py; None: nowhere). bad_tls: also serve
    the listeners with bad certificates of tlstrap.py (their addresses under "badTls").
    """

    def __init__(self, host="127.0.0.1", ports=None, url_host=None, data_dir=None,
                 instance_id=None, compartment_id=None, tenancy_id=None, settings=None,
                 tls_names=pki.DEFAULT_TLS_NAMES, verbose=False, dev_commands_port=None,
                 record_dir=None, bad_tls=False):
        self.host = host
        self.ports = dict(ports or {})
        if dev_commands_port is not None:
            self.ports[DEV_COMMANDS] = dev_commands_port
        self.url_host = url_host or host
        self._own_data_dir = data_dir is None
        self.data_dir = data_dir or tempfile.mkdtemp(prefix="localcloud-")
        self._ids = (instance_id, compartment_id, tenancy_id)
        self._settings = settings or {}
        self._tls_names = tuple(tls_names) + tuple(
            n for n in (service_host(p, self.url_host) for p in NAMED_SERVICES.values())
            if n not in tls_names)
        self.verbose = verbose
        self._record_dir = record_dir
        self._bad_tls = bad_tls
        self._traps = []
        self.cloud = None
        self._runners = []
        self.addresses = None

    def start(self):
        os.makedirs(self.data_dir, exist_ok=True)
        # The two RSA keys are made in the background: the addresses are out at once, and the
        # first identity read or federation call waits for its key if it is not ready yet.
        leaf_key = pki.KeyFuture()
        jwt_key = pki.KeyFuture()
        authority = pki.Authority(tls_names=self._tls_names)

        settings = dict(self._settings)
        realm = settings.get("realmKey", "zr1")
        region_key = settings.get("regionKey", "tac")
        instance_id, compartment_id, tenancy_id = self._ids
        identity = Identity(
            instance_id or util.zrid("instance", realm, region_key),
            compartment_id or util.zrid("compartment", realm, ""),
            tenancy_id or util.zrid("tenancy", realm, ""),
            util.zrid("image", realm, region_key),
        )
        self.cloud = Cloud(identity, authority, leaf_key, jwt_key,
                           os.path.join(self.data_dir, "objects"), settings, self.verbose,
                           recorder=Recorder(self._record_dir))

        ca_file = os.path.join(self.data_dir, "ca.pem")
        _write(ca_file, authority.root_pem())
        tls = self._tls_context(authority)

        services = {
            "imds": (MetadataService(self.cloud), None),
            "federation": (FederationService(self.cloud), tls),
            "commands": (CommandService(self.cloud, "commands"), tls),
            "iaas": (CommandService(self.cloud, "iaas"), tls),
            "objectstorage": (ObjectStorageService(self.cloud), tls),
            "artifacts": (GenericArtifactService(self.cloud), tls),
            "secrets": (SecretsService(self.cloud), tls),
            "admin": (AdminService(self.cloud, pki.new_rsa_key), None),
        }
        names = list(PORT_NAMES)
        if DEV_COMMANDS in self.ports:
            services[DEV_COMMANDS] = (CommandService(self.cloud, DEV_COMMANDS), None)
            names.append(DEV_COMMANDS)
        urls = {}
        try:
            for name in names:
                service, context = services[name]
                # The control interface has no authentication, so it listens on loopback only.
                host = "127.0.0.1" if name == "admin" else self.host
                port = self.ports.get(name, 0)
                try:
                    server = Server((host, port), service, context, self.verbose)
                except OSError as err:
                    raise OSError(err.errno, "cannot listen on %s port %d for %s: %s"
                                  % (host, port, name, err.strerror)) from None
                self._runners.append(Runner(server))
                scheme = "https" if context else "http"
                url_host = "127.0.0.1" if name == "admin" else self.url_host
                urls[name] = "%s://%s:%d" % (scheme, url_host, server.port)
        except BaseException:
            for runner in self._runners:
                runner.server.server_close()
            self._runners = []
            raise
        bad_tls = {}
        if self._bad_tls:
            for kind, context in tlstrap.contexts(authority, self._tls_names,
                                                  self.data_dir).items():
                trap = tlstrap.TlsTrap(kind, self.host, 0, context)
                self._traps.append(trap)
                bad_tls[kind] = (trap, "https://%s:%d" % (self.url_host, trap.port))
        for runner in self._runners:
            runner.start()
        for trap in self._traps:
            trap.start()
        self.cloud.tls_traps = bad_tls

        ident = self.cloud.identity
        self.addresses = dict(urls)
        self.addresses.update({
            "metadataAddress": urls["imds"].split("://", 1)[1],
            "endpointOverrides": {
                "instance-agent": urls["commands"],
                "iaas": urls["iaas"],
                "auth": urls["federation"],
                "objectstorage": urls["objectstorage"],
                # Reached by name (the artifacts service checks it); libcurl resolves the names
                # under "localhost" to loopback by itself.
                **{name: "https://%s:%d" % (service_host(prefix, self.url_host),
                                            int(urls[port].rsplit(":", 1)[1]))
                   for name, (port, prefix) in NAMED_OVERRIDES.items()},
            },
            "caFile": ca_file,
            "dataDir": self.data_dir,
            "instanceId": ident.instance_id,
            "compartmentId": ident.compartment_id,
            "tenancyId": ident.tenancy_id,
            "namespace": self.cloud.setting("namespace"),
            "region": self.cloud.setting("regionIdentifier"),
            "realm": self.cloud.setting("realmKey"),
            "pid": os.getpid(),
        })
        if bad_tls:
            self.addresses["badTls"] = {kind: url for kind, (_, url) in bad_tls.items()}
        self.cloud.addresses = self.addresses
        return self.addresses

    def _tls_context(self, authority):
        cert_file = os.path.join(self.data_dir, "server.pem")
        key_file = os.path.join(self.data_dir, "server.key")
        _write(cert_file, pki.cert_pem(authority.server_cert))
        _write(key_file, pki.key_pem(authority.server_key, pkcs8=True), private=True)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert_file, key_file)
        return context

    def stop(self):
        if self.cloud is not None:
            self.cloud.stop_event.set()
            self.cloud.notify()
        stop_all(self._runners)
        self._runners = []
        for trap in self._traps:
            trap.stop()
        self._traps = []
        if self.cloud is not None:
            self.cloud.join_key_threads()
            with self.cloud.lock:
                self.cloud.objects.remove_all_files()
                self.cloud.artifacts.remove_all_files()
            self.cloud.recorder.close()
        if self._own_data_dir:
            shutil.rmtree(self.data_dir, ignore_errors=True)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


# endpointOverrides entry -> (port name, host name prefix)
NAMED_OVERRIDES = {
    "artifacts": ("artifacts", "artifacts"),
    "genericartifactscontent": ("artifacts", "generic.artifacts"),
    "secrets": ("secrets", "secrets"),
}
NAMED_SERVICES = {name: prefix for name, (_, prefix) in NAMED_OVERRIDES.items()}


def service_host(prefix, url_host):
    """The name a service is reached by: below "localhost" when the cloud is addressed by a
    loopback address or "localhost", else below the URL host (that name must then resolve)."""
    try:
        ipaddress.ip_address(url_host)
        is_address = True
    except ValueError:
        is_address = False
    if is_address or url_host == "localhost":
        return prefix + ".localhost"
    return "%s.%s" % (prefix, url_host)


def _write(path, text, private=False):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600 if private else 0o644)
    with os.fdopen(fd, "w") as out:
        out.write(text)
