"""Object storage: buckets of objects kept as files, pre-authenticated URLs, signed operations.

Object bytes live in files under the data directory and are streamed in and out in pieces, so large
uploads never sit in memory. Metadata is in memory under the cloud's lock.
"""

import base64
import datetime
import hashlib
import os
import tempfile
import urllib.parse

from . import util
from .httpcore import HttpError, Service, parse_json

READ_ACCESS = ("ObjectRead", "ObjectReadWrite", "AnyObjectRead", "AnyObjectReadWrite")
WRITE_ACCESS = ("ObjectWrite", "ObjectReadWrite", "AnyObjectWrite", "AnyObjectReadWrite")
ACCESS_TYPES = ("ObjectRead", "ObjectWrite", "ObjectReadWrite", "AnyObjectRead", "AnyObjectWrite",
                "AnyObjectReadWrite")
MAX_PARTS = 10000

_NOT_FOUND = "Authorization failed or requested resource not found."


def http_date(when):
    return when.strftime("%a, %d %b %Y %H:%M:%S GMT")


def quote_name(name):
    return urllib.parse.quote(name, safe="/")


class StoredObject:
    def __init__(self, path, size, md5, sha256, content_type):
        self.path = path
        self.size = size
        self.md5 = md5  # base64, as Content-MD5
        self.sha256 = sha256  # hex
        self.etag = util.unique(32)
        self.content_type = content_type
        self.time_created = util.utc_now()

    def view(self, key):
        return {"namespace": key[0], "bucket": key[1], "object": key[2], "size": self.size,
                "md5": self.md5, "sha256": self.sha256, "etag": self.etag,
                "contentType": self.content_type, "timeCreated": util.rfc3339(self.time_created)}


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


class Upload:
    def __init__(self, upload_id, key, via):
        self.id = upload_id
        self.key = key
        self.via = via
        self.parts = {}  # part number -> (path, size, etag, md5)
        self.time_created = util.utc_now()


class Written:
    """A stored file with its size and digests."""

    def __init__(self, path, size, md5, sha256_b64, sha256_hex):
        self.path = path
        self.size = size
        self.md5 = md5
        self.sha256_b64 = sha256_b64
        self.sha256_hex = sha256_hex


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

    def write(self, chunks):
        """Stores a stream in a new file of its own; objects and parts keep that file."""
        fd, path = tempfile.mkstemp(dir=self.files)
        md5, sha = hashlib.md5(), hashlib.sha256()
        size = 0
        try:
            with os.fdopen(fd, "wb") as out:
                for piece in chunks:
                    out.write(piece)
                    md5.update(piece)
                    sha.update(piece)
                    size += len(piece)
        except BaseException:
            os.unlink(path)
            raise
        digest = sha.digest()
        return Written(path, size, base64.b64encode(md5.digest()).decode("ascii"),
                       base64.b64encode(digest).decode("ascii"), digest.hex())

    @staticmethod
    def discard(path):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass

    def concat(self, paths):
        def pieces():
            for path in paths:
                with open(path, "rb") as part:
                    while True:
                        piece = part.read(1024 * 1024)
                        if not piece:
                            break
                        yield piece

        return self.write(pieces())

    # --- metadata (callers hold the cloud lock) -------------------------------------------------

    def create_bucket(self, namespace, bucket):
        self.buckets.add((namespace, bucket))

    def require_bucket(self, namespace, bucket):
        if (namespace, bucket) not in self.buckets:
            raise HttpError(404, "BucketNotFound",
                            "Either the bucket named '%s' does not exist in the namespace '%s' or "
                            "you are not authorized to access it" % (bucket, namespace))

    def put(self, key, written, content_type):
        obj = StoredObject(written.path, written.size, written.md5, written.sha256_hex,
                           content_type)
        old = self.objects.get(key)
        self.objects[key] = obj
        if old is not None:
            self.discard(old.path)
        return obj

    def open(self, key):
        """(open file, object) for reading; raises 404 when there is no such object."""
        obj = self.objects.get(key)
        if obj is None:
            raise HttpError(404, "ObjectNotFound", "The object '%s' was not found in the bucket "
                            "'%s'" % (key[2], key[1]))
        return open(obj.path, "rb"), obj

    def make_par(self, namespace, bucket, name, access, lifetime_seconds):
        if access not in ACCESS_TYPES:
            raise ValueError("access must be one of %s" % ", ".join(ACCESS_TYPES))
        par = Par(util.unique(48), namespace, bucket, name, access,
                  util.utc_now() + datetime.timedelta(seconds=lifetime_seconds))
        self.pars[par.token] = par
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

    def drop_upload(self, upload):
        self.uploads.pop(upload.id, None)
        for path, _, _, _ in upload.parts.values():
            self.discard(path)

    def views(self):
        return [obj.view(key) for key, obj in sorted(self.objects.items())]

    def remove_all_files(self):
        for obj in self.objects.values():
            self.discard(obj.path)
        for upload in list(self.uploads.values()):
            self.drop_upload(upload)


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
        """Streams the request body into a temporary file, checking what the request promised."""
        if ex.declared_length() is None:
            raise HttpError(411, "LengthRequired", "A Content-Length header is required.")
        written = self.store.write(ex.body_chunks(self._limit()))
        problem = None
        md5 = ex.header("content-md5")
        if md5 is not None and md5 != written.md5:
            problem = HttpError(400, "InvalidParameter",
                                "The Content-MD5 header does not match the body.")
        if verified is not None and verified.body_sha256 is not None and \
                verified.body_sha256 != written.sha256_b64:
            problem = HttpError(401, "NotAuthenticated",
                                "The x-content-sha256 header does not match the body.")
        if problem is not None:
            self.store.discard(written.path)
            raise problem
        return written

    def _send_object(self, ex, key):
        with self.cloud.lock:
            self.store.require_bucket(key[0], key[1])
            fileobj, obj = self.store.open(key)
        with fileobj:
            headers = {"etag": obj.etag, "content-md5": obj.md5,
                       "last-modified": http_date(obj.time_created)}
            ex.send_file(200, fileobj, obj.size, obj.content_type, headers)

    def _store_object(self, ex, key, written):
        content_type = ex.header("content-type") or "application/octet-stream"
        with self.cloud.lock:
            if key[:2] not in self.store.buckets:
                self.store.discard(written.path)
                self.store.require_bucket(key[0], key[1])
            obj = self.store.put(key, written, content_type)
            self.cloud.notify()
            return obj

    def _upload(self, upload_id, key, via):
        upload = self.store.uploads.get(upload_id)
        if upload is None or upload.key != key or upload.via != via:
            raise HttpError(404, "NoSuchUpload", "The upload does not exist.")
        return upload

    def _commit(self, upload, numbers):
        written = self.store.concat([upload.parts[n][0] for n in numbers])
        with self.cloud.lock:
            self.store.uploads.pop(upload.id, None)
            obj = self.store.put(upload.key, written, "application/octet-stream")
            for path, _, _, _ in upload.parts.values():
                self.store.discard(path)
            self.cloud.notify()
        return obj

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
            access = "/p/%s/n/%s/b/%s/u/%s/id/%s/" % (par.token, namespace, bucket,
                                                     quote_name(name), upload.id)
            ex.send_json(200, {"namespace": namespace, "bucket": bucket, "object": name,
                               "uploadId": upload.id,
                               "timeCreated": util.rfc3339(upload.time_created),
                               "storageTier": "Standard", "accessUri": access})
            return
        obj = self._store_object(ex, key, self._receive(ex))
        ex.send(200, headers={"etag": obj.etag, "zvk-content-md5": obj.md5})

    def _par_upload(self, token, namespace, bucket, name, upload_id):
        with self.cloud.lock:
            self.store.par_for(token, namespace, bucket, name, write=True)
            return self._upload(upload_id, (namespace, bucket, name), ("par", token))

    def par_put_part(self, ex, token, namespace, bucket, name, upload_id, number):
        upload = self._par_upload(token, namespace, bucket, name, upload_id)
        self._store_part(ex, upload, int(number))

    def par_commit(self, ex, token, namespace, bucket, name, upload_id):
        upload = self._par_upload(token, namespace, bucket, name, upload_id)
        ex.read_body()
        with self.cloud.lock:
            numbers = sorted(upload.parts)
        if not numbers:
            raise HttpError(400, "InvalidParameter", "The upload has no parts to commit.")
        obj = self._commit(upload, numbers)
        ex.send(200, headers={"etag": obj.etag})

    def par_abort(self, ex, token, namespace, bucket, name, upload_id):
        upload = self._par_upload(token, namespace, bucket, name, upload_id)
        with self.cloud.lock:
            self.store.drop_upload(upload)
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
        ex.send(200, headers={"etag": obj.etag, "zvk-content-md5": obj.md5,
                              "last-modified": http_date(obj.time_created)})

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
        ex.send_json(200, {"namespace": namespace, "bucket": bucket, "object": name,
                           "uploadId": upload.id, "timeCreated": util.rfc3339(upload.time_created),
                           "storageTier": "Standard"})

    def _signed_upload(self, ex, namespace, bucket, name):
        upload_id = ex.query_one("uploadId")
        if not upload_id:
            raise HttpError(400, "MissingParameter", "Missing required parameter uploadId.")
        with self.cloud.lock:
            return self._upload(upload_id, (namespace, bucket, name), "signed")

    def upload_part(self, ex, namespace, bucket, name):
        verified = self.authenticate(ex, hash_body=False)
        upload = self._signed_upload(ex, namespace, bucket, name)
        number = ex.query_one("uploadPartNum")
        if number is None or not number.isdigit():
            raise HttpError(400, "MissingParameter", "uploadPartNum must be given as an integer.")
        self._store_part(ex, upload, int(number), verified)

    def _store_part(self, ex, upload, number, verified=None):
        if not 1 <= number <= MAX_PARTS:
            raise HttpError(400, "InvalidParameter",
                            "The part number must be from 1 to %d." % MAX_PARTS)
        written = self._receive(ex, verified)
        etag = util.unique(32)
        with self.cloud.lock:
            if self.store.uploads.get(upload.id) is not upload:
                self.store.discard(written.path)
                raise HttpError(404, "NoSuchUpload", "The upload does not exist.")
            old = upload.parts.get(number)
            upload.parts[number] = (written.path, written.size, etag, written.md5)
            if old is not None:
                self.store.discard(old[0])
            self.cloud.notify()
        ex.send(200, headers={"etag": etag, "zvk-content-md5": written.md5})

    def commit_multipart(self, ex, namespace, bucket, name):
        data = ex.read_body()
        self.authenticate(ex, body=data)
        upload = self._signed_upload(ex, namespace, bucket, name)
        body = parse_json(data)
        listed = body.get("partsToCommit") if isinstance(body, dict) else None
        if not isinstance(listed, list) or not listed:
            raise HttpError(400, "InvalidParameter", "partsToCommit must list the parts.")
        numbers = []
        with self.cloud.lock:
            for entry in listed:
                if not isinstance(entry, dict) or not isinstance(entry.get("partNum"), int) \
                        or not isinstance(entry.get("etag"), str):
                    raise HttpError(400, "InvalidParameter", "Each part needs partNum and etag.")
                part = upload.parts.get(entry["partNum"])
                if part is None or part[2] != entry["etag"]:
                    raise HttpError(400, "InvalidParameter",
                                    "Part %d was not uploaded with that etag." % entry["partNum"])
                if entry["partNum"] in numbers:
                    raise HttpError(400, "InvalidParameter",
                                    "Part %d is listed twice." % entry["partNum"])
                numbers.append(entry["partNum"])
        obj = self._commit(upload, sorted(numbers))
        ex.send(200, headers={"etag": obj.etag, "zvk-multipart-md5": obj.md5})

    def abort_multipart(self, ex, namespace, bucket, name):
        self.authenticate(ex)
        upload = self._signed_upload(ex, namespace, bucket, name)
        with self.cloud.lock:
            self.store.drop_upload(upload)
            self.cloud.notify()
        ex.send(204)
