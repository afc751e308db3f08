"""Generic artifact repositories: artifacts kept as files, their metadata and their content.

One service answers both requests of a client that downloads an artifact: the metadata
(GenericArtifact JSON, with the SHA-256 the client checks the content against) and the content
itself, streamed from its file. Both arrive on the host "generic.artifacts...": clients put
"generic." in front of the artifacts host for the metadata call, and the content host has it
already; a request on any other host is refused as the real endpoint would not know it.

The digest that the metadata shows is chosen when the artifact is added, so that a client's
check can be put to the test: the real lower-case digest, the same upper-case, a wrong one, any
given text, or none at all.
"""

import hashlib
import os
import tempfile

from . import util
from .httpcore import CHUNK, HttpError, Service

API = "/20160918"
GENERIC_HOST_PREFIX = "generic."
DIGEST_MODES = ("real", "upper", "wrong", "none")
PIECE = 1024 * 1024

_NOT_FOUND = "Authorization failed or requested resource not found."


def default_repository_id(realm, region_key):
    """The repository that artifacts go to when none is named: the same for every local cloud of
    a realm and region, so that scripts can name it without asking."""
    return util.zrid("artifactrepository", realm, region_key, "localcloudrepository")


class Artifact:
    def __init__(self, key, path, size, sha256, shown_sha256, artifact_id, compartment_id,
                 display_name, digest_mode):
        self.key = key  # (repositoryId, artifactPath, version)
        self.path = path
        self.size = size
        self.sha256 = sha256  # the content's real digest, lower-case hex
        self.shown_sha256 = shown_sha256  # what the metadata says (None: member absent)
        self.id = artifact_id
        self.compartment_id = compartment_id
        self.display_name = display_name
        self.digest_mode = digest_mode
        self.etag = util.unique(32)
        self.time_created = util.utc_now()

    def metadata(self):
        """The GenericArtifact record the metadata request answers."""
        out = {
            "id": self.id,
            "displayName": self.display_name,
            "compartmentId": self.compartment_id,
            "repositoryId": self.key[0],
            "artifactPath": self.key[1],
            "version": self.key[2],
            "sizeInBytes": self.size,
            "lifecycleState": "AVAILABLE",
            "freeformTags": {},
            "definedTags": {},
            "timeCreated": util.rfc3339(self.time_created),
        }
        if self.shown_sha256 is not None:
            out["sha256"] = self.shown_sha256
        return out

    def view(self):
        """The control interface's view: the metadata plus the real digest and the mode."""
        out = self.metadata()
        out.update({"realSha256": self.sha256, "digestMode": self.digest_mode,
                    "etag": self.etag})
        return out


def shown_digest(real, mode):
    """The sha256 member for a digest mode; a mode that is none of DIGEST_MODES is the value."""
    if mode == "real":
        return real
    if mode == "upper":
        return real.upper()
    if mode == "wrong":
        return hashlib.sha256(("not " + real).encode("ascii")).hexdigest()
    if mode == "none":
        return None
    return mode


class ArtifactStore:
    """Artifacts by (repositoryId, artifactPath, version); callers hold the cloud's lock for the
    table, not for file work."""

    def __init__(self, cloud, root):
        self.cloud = cloud
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.artifacts = {}

    def write(self, reader):
        """Streams what `reader` (readinto) gives into a new file; (path, size, sha256 hex)."""
        fd, path = tempfile.mkstemp(dir=self.root)
        digest = hashlib.sha256()
        buf = bytearray(PIECE)
        size = 0
        try:
            with os.fdopen(fd, "wb", buffering=0) as out:
                while True:
                    n = reader.readinto(buf)
                    if not n:
                        break
                    view = memoryview(buf)[:n]
                    digest.update(view)
                    while view:
                        view = view[out.write(view):]
                    size += n
        except BaseException:
            os.unlink(path)
            raise
        return path, size, digest.hexdigest()

    def add(self, key, written, digest_mode="real", display_name=None):
        """Stores an artifact from write()'s result, replacing one of the same key."""
        path, size, sha = written
        if not all(isinstance(k, str) and k for k in key):
            os.unlink(path)
            raise ValueError("repositoryId, artifactPath and version are required")
        if not isinstance(digest_mode, str) or not digest_mode:
            os.unlink(path)
            raise ValueError("digest must be one of %s, or the value to show"
                             % ", ".join(DIGEST_MODES))
        ident = self.cloud.identity
        realm, region = self.cloud.setting("realmKey"), self.cloud.setting("regionKey")
        artifact = Artifact(key, path, size, sha, shown_digest(sha, digest_mode),
                            util.zrid("genericartifact", realm, region), ident.compartment_id,
                            display_name or key[1], digest_mode)
        with self.cloud.lock:
            old = self.artifacts.get(key)
            self.artifacts[key] = artifact
            self.cloud.notify()
        if old is not None:
            _unlink(old.path)
        return artifact

    def get(self, key):
        artifact = self.artifacts.get(key)
        if artifact is None:
            raise HttpError(404, "NotAuthorizedOrNotFound", _NOT_FOUND)
        return artifact

    def views(self):
        with self.cloud.lock:
            return [a.view() for _, a in sorted(self.artifacts.items())]

    def remove_all_files(self):
        for artifact in self.artifacts.values():
            _unlink(artifact.path)


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def tenancy_of(principal):
    """The tenancy a signed request acts in: the instance's or the user's."""
    return principal.get("tenancyId")


class GenericArtifactService(Service):
    """GET .../versions/{version} (metadata) and .../versions/{version}/content (the bytes)."""

    name = "artifacts"

    def __init__(self, cloud):
        super().__init__(cloud)
        self.store = cloud.artifacts
        base = (API + r"/generic/repositories/([^/]+)/artifactPaths/([^/]+)/versions/([^/]+)")
        self.route("GET", "^" + base + r"/content$", "artifactContent", self.content)
        self.route("GET", "^" + base + r"$", "artifactMetadata", self.metadata)

    def _artifact(self, ex, repository_id, artifact_path, version):
        host = ex.header("host") or ""
        if not host.lower().startswith(GENERIC_HOST_PREFIX):
            raise HttpError(404, "NotAuthorizedOrNotFound", _NOT_FOUND)
        verified = self.authenticate(ex)
        if tenancy_of(verified.principal) != self.cloud.identity.tenancy_id:
            raise HttpError(404, "NotAuthorizedOrNotFound", _NOT_FOUND)
        with self.cloud.lock:
            return self.store.get((repository_id, artifact_path, version))

    def metadata(self, ex, repository_id, artifact_path, version):
        artifact = self._artifact(ex, repository_id, artifact_path, version)
        ex.send_json(200, artifact.metadata(), {"etag": artifact.etag})

    def content(self, ex, repository_id, artifact_path, version):
        artifact = self._artifact(ex, repository_id, artifact_path, version)
        try:
            # Opened under no lock; a replaced artifact's old file may be gone by now.
            reader = open(artifact.path, "rb", buffering=CHUNK)
        except FileNotFoundError:
            raise HttpError(404, "NotAuthorizedOrNotFound", _NOT_FOUND) from None
        ex.log["bytes"] = artifact.size
        with reader:
            ex.send_file(200, reader, artifact.size, "application/octet-stream",
                         {"etag": artifact.etag})
