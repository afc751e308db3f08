"""Object storage: buckets of objects kept as files, pre-authenticated URLs, signed operations.

Object bytes live in files under the data directory and are streamed in and out in pieces, so large
uploads never sit in memory. Receiving is kept cheap so that the double is not what limits a
client's upload rate: a body is written as it arrives, its digests (MD5, SHA-256) are worked out
only when something needs them (a Content-MD5 or signed body digest to check, a view, a GET), and a
committed multipart upload keeps its parts' files as the object's segments, so a commit moves no
bytes. Metadata is in memory under the cloud's lock; multipart uploads are remembered after their
commit or abort, for the views.
"""

import base64
import datetime
import hashlib
import os
import tempfile
import threading
import urllib.parse

from . import util
from .httpcore import HttpError, Service, parse_json

READ_ACCESS = ("ObjectRead", "ObjectReadWrite", "AnyObjectRead", "AnyObjectReadWrite")
WRITE_ACCESS = ("ObjectWrite", "ObjectReadWrite", "AnyObjectWrite", "AnyObjectReadWrite")
ACCESS_TYPES = ("ObjectRead", "ObjectWrite", "ObjectReadWrite", "AnyObjectRead", "AnyObjectWrite",
                "AnyObjectReadWrite")
MAX_PARTS = 10000
UPLOAD_STATES = ("open", "committed", "aborted")
# Bodies are received and files read in pieces this large: the buffered reader fills each in one
# call, so the interpreter's own work per byte stays small next to TLS.
PIECE = 1024 * 1024

_NOT_FOUND = "Authorization failed or requested resource not found."


def http_date(when):
    return when.strftime("%a, %d %b %Y %H:%M:%S GMT")


def quote_name(name):
    return urllib.parse.quote(name, safe="/")


def _b64(digest):
    return base64.b64encode(digest).decode("ascii")


class Segment:
    """A file holding a stretch of an object; `md5` (base64) once known."""

    def __init__(self, path, size, md5=None):
        self.path = path
        self.size = size
        self.md5 = md5


class StoredObject:
    """An object: its bytes are its segments' files one after the other. A multipart object has a
    segment per committed part; its checksum is the MD5 of its parts' MD5s and their number."""

    def __init__(self, segments, content_type, multipart=False, sha256=None):
        self.segments = segments
        self.size = sum(seg.size for seg in segments)
        self.multipart = multipart
        self.etag = util.unique(32)
        self.content_type = content_type
        self.time_created = util.utc_now()
        self._sha256 = sha256  # hex, once known
        self._digest_lock = threading.Lock()

    def _digests(self):
        """Works out what is not known yet in one pass; False when the files went away (the object
        was replaced meanwhile)."""
        with self._digest_lock:
            if self._sha256 is not None and all(seg.md5 for seg in self.segments):
                return True
            whole = hashlib.sha256()
            try:
                for seg in self.segments:
                    md5 = hashlib.md5()
                    with open(seg.path, "rb", buffering=0) as f:
                        while True:
                            piece = f.read(PIECE)
                            if not piece:
                                break
                            whole.update(piece)
                            md5.update(piece)
                    seg.md5 = _b64(md5.digest())
            except FileNotFoundError:
                return False
            self._sha256 = whole.hexdigest()
            return True

    def sha256(self):
        """Hex SHA-256 of the bytes (None if the object was replaced meanwhile)."""
        return self._sha256 if self._digests() else None

    def md5(self):
        """Base64 MD5 of the bytes, as Content-MD5; None for a multipart object."""
        if self.multipart or not self._digests():
            return None
        return self.segments[0].md5 if self.segments else _b64(hashlib.md5().digest())

    def multipart_md5(self):
        if not self.multipart or not self._digests():
            return None
        joined = b"".join(base64.b64decode(seg.md5) for seg in self.segments)
        return "%s-%d" % (_b64(hashlib.md5(joined).digest()), len(self.segments))

    def view(self, key):
        """Reads the object for its digests when they are not known yet: call it without the
        cloud's lock."""
        return {"namespace": key[0], "bucket": key[1], "object": key[2], "size": self.size,
                "md5": self.md5(), "multipartMd5": self.multipart_md5(),
                "parts": len(self.segments) if self.multipart else 0,
                "sha256": self.sha256(), "etag": self.etag, "contentType": self.content_type,
                "timeCreated": util.rfc3339(self.time_created)}


class SegmentReader:
    """Reads an object's segments one after the other; the files are opened at once, so that the
    bytes stay readable if the object is replaced while they are being sent."""

    def __init__(self, segments):
        self.files = []
        try:
            for seg in segments:
                self.files.append(open(seg.path, "rb"))
        except BaseException:
            self.close()
            raise
        self.index = 0

    def read(self, size):
        while self.index < len(self.files):
            piece = self.files[self.index].read(size)
            if piece:
                return piece
            self.index += 1
        return b""

    def close(self):
        for f in self.files:
            f.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Par:
    def __init__(self, token, namespace, bucket, name, access, expires):
        self.token = token
        self.namespace = namespace
        self.bucket = bucket
        self.name = name  # object name, or a prefix ("" = whole bucket) for the Any* kinds
        self.access = access
        self.expires = expires

    def covers(self, namespace, bucket, name):
        if (namespace, bucket) != (self.namespace, self.bucket):
            return False
        if self.access.startswith("Any"):
            return name.startswith(self.name)
        return name == self.name

    def path(self):
        return "/p/%s/n/%s/b/%s/o/%s" % (self.token, self.namespace, self.bucket,
                                         quote_name(self.name))


class Part:
    def __init__(self, written, etag):
        self.segment = Segment(written.path, written.size, written.md5)
        self.etag = etag


class Upload:
    """A multipart upload: open, then committed or aborted (and then kept for the views)."""

    def __init__(self, upload_id, key, via):
        self.id = upload_id
        self.key = key
        self.via = via  # ("par", token) or "signed"
        self.parts = {}  # part number -> Part, the latest upload of each number
        self.state = "open"
        self.committed = []  # part numbers of the object, once committed
        self.time_created = util.utc_now()
        self.time_ended = None

    def view(self):
        return {"uploadId": self.id, "namespace": self.key[0], "bucket": self.key[1],
                "object": self.key[2], "via": "signed" if self.via == "signed" else "par",
                "state": self.state,
                "parts": [{"partNum": n, "size": p.segment.size, "etag": p.etag}
                          for n, p in sorted(self.parts.items())],
                "committedParts": list(self.committed),
                "timeCreated": util.rfc3339(self.time_created),
                "timeEnded": util.rfc3339(self.time_ended) if self.time_ended else None}


class Written:
    """A stored file with its size, and the digests (base64) that were asked for, else None."""

    def __init__(self, path, size, md5=None, sha256_b64=None):
        self.path = path
        self.size = size
        self.md5 = md5
        self.sha256_b64 = sha256_b64


class ObjectStore:
    def __init__(self, cloud, root):
        self.cloud = cloud
        self.root = root
        self.files = os.path.join(root, "files")
        os.makedirs(self.files, exist_ok=True)
        self.buckets = set()
        self.objects = {}
        self.pars = {}
        self.uploads = {}

    # --- files --------------------------------------------------------------------------------

    def write(self, reader, md5=False, sha256=False):
        """Stores what `reader` (readinto) gives in a new file of its own, with the digests asked
        for; objects and parts keep that file."""
        hashes = [hashlib.md5() if md5 else None, hashlib.sha256() if sha256 else None]
        fd, path = tempfile.mkstemp(dir=self.files)
        buf = bytearray(PIECE)
        size = 0
        try:
            with os.fdopen(fd, "wb", buffering=0) as out:
                while True:
                    n = reader.readinto(buf)
                    if not n:
                        break
                    view = memoryview(buf)[:n]
                    while view:
                        view = view[out.write(view):]
                    for h in hashes:
                        if h is not None:
                            h.update(memoryview(buf)[:n])
                    size += n
        except BaseException:
            os.unlink(path)
            raise
        md5_b64, sha_b64 = (_b64(h.digest()) if h is not None else None for h in hashes)
        return Written(path, size, md5_b64, sha_b64)

    @staticmethod
    def discard(path):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass

    # --- metadata (callers hold the cloud lock) -------------------------------------------------

    def create_bucket(self, namespace, bucket):
        self.buckets.add((namespace, bucket))

    def require_bucket(self, namespace, bucket):
        if (namespace, bucket) not in self.buckets:
            raise HttpError(404, "BucketNotFound",
                            "Either the bucket named '%s' does not exist in the namespace '%s' or "
                            "you are not authorized to access it" % (bucket, namespace))

    def _replace(self, key, obj):
        old = self.objects.get(key)
        self.objects[key] = obj
        if old is not None:
            for seg in old.segments:
                self.discard(seg.path)
        return obj

    def put(self, key, written, content_type):
        sha = base64.b64decode(written.sha256_b64).hex() if written.sha256_b64 else None
        return self._replace(key, StoredObject([Segment(written.path, written.size, written.md5)],
                                               content_type, sha256=sha))

    def open(self, key):
        """(reader, object) for reading; raises 404 when there is no such object."""
        obj = self.objects.get(key)
        if obj is None:
            raise HttpError(404, "ObjectNotFound", "The object '%s' was not found in the bucket "
                            "'%s'" % (key[2], key[1]))
        return SegmentReader(obj.segments), obj

    def make_par(self, namespace, bucket, name, access, lifetime_seconds):
        if access not in ACCESS_TYPES:
            raise ValueError("access must be one of %s" % ", ".join(ACCESS_TYPES))
        par = Par(util.unique(48), namespace, bucket, name, access,
                  util.utc_now() + datetime.timedelta(seconds=lifetime_seconds))
        self.pars[par.token] = par
        self.cloud.recorder.plant("par", par.token)
        return par

    def par_for(self, token, namespace, bucket, name, write):
        par = self.pars.get(token)
        if (par is None or par.expires < util.utc_now() or not par.covers(namespace, bucket, name)
                or par.access not in (WRITE_ACCESS if write else READ_ACCESS)):
            raise HttpError(404, "NotAuthorizedOrNotFound", _NOT_FOUND)
        return par

    def new_upload(self, key, via):
        upload = Upload(util.unique(32), key, via)
        self.uploads[upload.id] = upload
        return upload

    def open_upload(self, upload_id, key, via):
        """The open upload of that id, key and way of access; a committed or aborted one is gone,
        as far as clients can tell."""
        upload = self.uploads.get(upload_id)
        if upload is None or upload.key != key or upload.via != via or upload.state != "open":
            raise HttpError(404, "NoSuchUpload", "The upload does not exist.")
        return upload

    def add_part(self, upload, number, written, etag):
        if upload.state != "open":
            self.discard(written.path)
            raise HttpError(404, "NoSuchUpload", "The upload does not exist.")
        old = upload.parts.get(number)
        upload.parts[number] = Part(written, etag)
        if old is not None:
            self.discard(old.segment.path)

    def commit_upload(self, upload, numbers):
        """Makes the object of these parts (in this order); the other parts are dropped."""
        obj = StoredObject([upload.parts[n].segment for n in numbers], "application/octet-stream",
                           multipart=True)
        for n, part in upload.parts.items():
            if n not in numbers:
                self.discard(part.segment.path)
        upload.state = "committed"
        upload.committed = list(numbers)
        upload.time_ended = util.utc_now()
        return self._replace(upload.key, obj)

    def abort_upload(self, upload):
        for part in upload.parts.values():
            self.discard(part.segment.path)
        upload.state = "aborted"
        upload.time_ended = util.utc_now()

    def snapshot(self):
        """(key, object) pairs in key order; their views are made without the lock."""
        return sorted(self.objects.items())

    def upload_views(self):
        return [u.view() for u in sorted(self.uploads.values(), key=lambda u: u.time_created)]

    def remove_all_files(self):
        for obj in self.objects.values():
            for seg in obj.segments:
                self.discard(seg.path)
        for upload in self.uploads.values():
            if upload.state == "open":
                self.abort_upload(upload)


def object_views(snapshot):
    return [obj.view(key) for key, obj in snapshot]


class ObjectStorageService(Service):
    name = "objectstorage"

    def __init__(self, cloud):
        super().__init__(cloud)
        self.store = cloud.objects
        seg = r"([^/]+)"
        par = r"^/p/" + seg + r"/n/" + seg + r"/b/" + seg
        self.route("GET", par + r"/o/(.+)$", "parGet", self.par_get)
        self.route("HEAD", par + r"/o/(.+)$", "parGet", self.par_get)
        self.route("PUT", par + r"/o/(.+)$", "parPut", self.par_put)
        self.route("PUT", par + r"/u/(.+)/id/" + seg + r"/(\d+)$", "parPutPart", self.par_put_part)
        self.route("POST", par + r"/u/(.+)/id/" + seg + r"/$", "parCommit", self.par_commit)
        self.route("DELETE", par + r"/u/(.+)/id/" + seg + r"/$", "parAbort", self.par_abort)
        signed = r"^/n/" + seg + r"/b/" + seg
        self.route("GET", signed + r"/o/(.+)$", "getObject", self.get_object)
        self.route("HEAD", signed + r"/o/(.+)$", "headObject", self.get_object)
        self.route("PUT", signed + r"/o/(.+)$", "putObject", self.put_object)
        self.route("POST", signed + r"/u$", "createMultipart", self.create_multipart)
        self.route("PUT", signed + r"/u/(.+)$", "uploadPart", self.upload_part)
        self.route("POST", signed + r"/u/(.+)$", "commitMultipart", self.commit_multipart)
        self.route("DELETE", signed + r"/u/(.+)$", "abortMultipart", self.abort_multipart)
        cloud.add_echo_routes(self)

    # --- helpers ------------------------------------------------------------------------------

    def _limit(self):
        return self.cloud.setting("maxUploadBytes")

    def _receive(self, ex, verified=None):
        """Streams the request body into a file of its own, checking what the request promised."""
        if ex.declared_length() is None:
            raise HttpError(411, "LengthRequired", "A Content-Length header is required.")
        signed_digest = verified.body_sha256 if verified is not None else None
        md5 = ex.header("content-md5")
        written = self.store.write(ex.body_reader(self._limit()), md5=md5 is not None,
                                   sha256=signed_digest is not None)
        ex.log["bytes"] = written.size
        problem = None
        if md5 is not None and md5 != written.md5:
            problem = HttpError(400, "InvalidParameter",
                                "The Content-MD5 header does not match the body.")
        if signed_digest is not None and signed_digest != written.sha256_b64:
            problem = HttpError(401, "NotAuthenticated",
                                "The x-content-sha256 header does not match the body.")
        if problem is not None:
            self.store.discard(written.path)
            raise problem
        return written

    def _send_object(self, ex, key):
        with self.cloud.lock:
            self.store.require_bucket(key[0], key[1])
            reader, obj = self.store.open(key)
        with reader:
            headers = {"etag": obj.etag, "last-modified": http_date(obj.time_created)}
            if obj.multipart:
                headers["zvk-multipart-md5"] = obj.multipart_md5()
            else:
                headers["content-md5"] = obj.md5()
            ex.send_file(200, reader, obj.size, obj.content_type, headers)

    def _store_object(self, ex, key, written):
        content_type = ex.header("content-type") or "application/octet-stream"
        with self.cloud.lock:
            if key[:2] not in self.store.buckets:
                self.store.discard(written.path)
                self.store.require_bucket(key[0], key[1])
            obj = self.store.put(key, written, content_type)
            self.cloud.notify()
            return obj

    def _store_part(self, ex, upload, number, verified=None):
        if not 1 <= number <= MAX_PARTS:
            raise HttpError(400, "InvalidParameter",
                            "The part number must be from 1 to %d." % MAX_PARTS)
        written = self._receive(ex, verified)
        etag = util.unique(32)
        with self.cloud.lock:
            # A commit or abort may have come while the part's bytes did.
            self.store.add_part(upload, number, written, etag)
            self.cloud.notify()
        ex.send(200, headers=_with_md5({"etag": etag}, written))

    # --- pre-authenticated URLs ---------------------------------------------------------------

    def par_get(self, ex, token, namespace, bucket, name):
        with self.cloud.lock:
            self.store.par_for(token, namespace, bucket, name, write=False)
        self._send_object(ex, (namespace, bucket, name))

    def par_put(self, ex, token, namespace, bucket, name):
        with self.cloud.lock:
            par = self.store.par_for(token, namespace, bucket, name, write=True)
            self.store.require_bucket(namespace, bucket)
        key = (namespace, bucket, name)
        if (ex.header("zvk-multipart") or "").lower() == "true":
            if ex.read_body(0):
                raise HttpError(400, "InvalidParameter",
                                "Creating a multipart upload takes no body.")
            with self.cloud.lock:
                upload = self.store.new_upload(key, ("par", par.token))
                self.cloud.notify()
            access = "/p/%s/n/%s/b/%s/u/%s/id/%s/" % (par.token, namespace, bucket,
                                                     quote_name(name), upload.id)
            ex.send_json(200, {"namespace": namespace, "bucket": bucket, "object": name,
                               "uploadId": upload.id,
                               "timeCreated": util.rfc3339(upload.time_created),
                               "storageTier": "Standard", "accessUri": access})
            return
        written = self._receive(ex)
        obj = self._store_object(ex, key, written)
        ex.send(200, headers=_with_md5({"etag": obj.etag}, written))

    def _par_upload(self, token, namespace, bucket, name, upload_id):
        with self.cloud.lock:
            self.store.par_for(token, namespace, bucket, name, write=True)
            return self.store.open_upload(upload_id, (namespace, bucket, name), ("par", token))

    def par_put_part(self, ex, token, namespace, bucket, name, upload_id, number):
        upload = self._par_upload(token, namespace, bucket, name, upload_id)
        self._store_part(ex, upload, int(number))

    def par_commit(self, ex, token, namespace, bucket, name, upload_id):
        self._par_upload(token, namespace, bucket, name, upload_id)
        ex.read_body()
        with self.cloud.lock:
            # Looked up again: an abort or another commit may have come meanwhile.
            upload = self.store.open_upload(upload_id, (namespace, bucket, name), ("par", token))
            if not upload.parts:
                raise HttpError(400, "InvalidParameter", "The upload has no parts to commit.")
            obj = self.store.commit_upload(upload, sorted(upload.parts))
            self.cloud.notify()
        ex.send(200, headers={"etag": obj.etag})

    def par_abort(self, ex, token, namespace, bucket, name, upload_id):
        upload = self._par_upload(token, namespace, bucket, name, upload_id)
        with self.cloud.lock:
            self.store.open_upload(upload.id, upload.key, upload.via)
            self.store.abort_upload(upload)
            self.cloud.notify()
        ex.send(204)

    # --- signed operations --------------------------------------------------------------------

    def get_object(self, ex, namespace, bucket, name):
        self.authenticate(ex)
        self._send_object(ex, (namespace, bucket, name))

    def put_object(self, ex, namespace, bucket, name):
        # Object content is streamed, so its signature never covers the body.
        verified = self.authenticate(ex, hash_body=False)
        with self.cloud.lock:
            self.store.require_bucket(namespace, bucket)
        written = self._receive(ex, verified)
        obj = self._store_object(ex, (namespace, bucket, name), written)
        ex.send(200, headers=_with_md5({"etag": obj.etag,
                                        "last-modified": http_date(obj.time_created)}, written))

    def create_multipart(self, ex, namespace, bucket):
        data = ex.read_body()
        self.authenticate(ex, body=data)
        body = parse_json(data)
        name = body.get("object") if isinstance(body, dict) else None
        if not isinstance(name, str) or not name:
            raise HttpError(400, "InvalidParameter", "The request body must name the object.")
        with self.cloud.lock:
            self.store.require_bucket(namespace, bucket)
            upload = self.store.new_upload((namespace, bucket, name), "signed")
            self.cloud.notify()
        ex.send_json(200, {"namespace": namespace, "bucket": bucket, "object": name,
                           "uploadId": upload.id, "timeCreated": util.rfc3339(upload.time_created),
                           "storageTier": "Standard"})

    def _signed_upload(self, ex, namespace, bucket, name):
        upload_id = ex.query_one("uploadId")
        if not upload_id:
            raise HttpError(400, "MissingParameter", "Missing required parameter uploadId.")
        with self.cloud.lock:
            return self.store.open_upload(upload_id, (namespace, bucket, name), "signed")

    def upload_part(self, ex, namespace, bucket, name):
        verified = self.authenticate(ex, hash_body=False)
        upload = self._signed_upload(ex, namespace, bucket, name)
        number = ex.query_one("uploadPartNum")
        if number is None or not number.isdigit():
            raise HttpError(400, "MissingParameter", "uploadPartNum must be given as an integer.")
        self._store_part(ex, upload, int(number), verified)

    @staticmethod
    def _part_numbers(body, member, with_etag):
        """The entries of `member` (absent: none), each a part number (with an etag)."""
        listed = body.get(member, [])
        if not isinstance(listed, list):
            raise HttpError(400, "InvalidParameter", "%s must be a list." % member)
        out = []
        for entry in listed:
            if with_etag:
                if not isinstance(entry, dict) or not _is_int(entry.get("partNum")) \
                        or not isinstance(entry.get("etag"), str):
                    raise HttpError(400, "InvalidParameter", "Each part needs partNum and etag.")
                out.append((entry["partNum"], entry["etag"]))
            elif not _is_int(entry):
                raise HttpError(400, "InvalidParameter", "%s lists part numbers." % member)
            else:
                out.append((entry, None))
        return out

    def commit_multipart(self, ex, namespace, bucket, name):
        data = ex.read_body()
        self.authenticate(ex, body=data)
        upload = self._signed_upload(ex, namespace, bucket, name)
        body = parse_json(data)
        if not isinstance(body, dict):
            raise HttpError(400, "InvalidParameter", "The request body must be a JSON object.")
        listed = self._part_numbers(body, "partsToCommit", True)
        excluded = self._part_numbers(body, "partsToExclude", False)
        if not listed:
            raise HttpError(400, "InvalidParameter", "partsToCommit must list the parts.")
        with self.cloud.lock:
            upload = self.store.open_upload(upload.id, upload.key, upload.via)
            seen = set()
            for number, etag in listed + excluded:
                if number in seen:
                    raise HttpError(400, "InvalidParameter", "Part %d is listed twice." % number)
                seen.add(number)
                part = upload.parts.get(number)
                if part is None:
                    raise HttpError(400, "InvalidParameter", "Part %d was not uploaded." % number)
                if etag is not None and part.etag != etag:
                    raise HttpError(400, "InvalidParameter",
                                    "Part %d was not uploaded with that etag." % number)
            unlisted = sorted(set(upload.parts) - seen)
            if unlisted:
                raise HttpError(400, "InvalidParameter",
                                "Uploaded parts must be committed or excluded; not listed: %s."
                                % ", ".join(str(n) for n in unlisted))
            obj = self.store.commit_upload(upload, sorted(n for n, _ in listed))
            self.cloud.notify()
        ex.send(200, headers={"etag": obj.etag})

    def abort_multipart(self, ex, namespace, bucket, name):
        self.authenticate(ex)
        upload = self._signed_upload(ex, namespace, bucket, name)
        with self.cloud.lock:
            self.store.abort_upload(self.store.open_upload(upload.id, upload.key, upload.via))
            self.cloud.notify()
        ex.send(204)


def _with_md5(headers, written):
    """The answer's headers, with the body's MD5 when it was worked out (to check a Content-MD5)."""
    if written.md5 is not None:
        headers["zvk-content-md5"] = written.md5
    return headers


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)
