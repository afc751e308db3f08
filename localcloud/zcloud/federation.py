"""The federation service: trades an instance certificate and a session public key for a token.

POST /v1/x509 with {"certificate", "intermediateCertificates", "publicKey"} (base64 DER texts, the
PEM bodies without armour), signed with the certificate's key under the key id
"<tenancy>/fed-x509/<SHA-1 fingerprint>" over date, (request-target) and the three body headers.
"""

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import load_der_public_key

from . import pki, signing, util
from .httpcore import HttpError, Service, parse_json

FED_SEPARATOR = "/fed-x509/"


def _der(text, what):
    if not isinstance(text, str) or not text:
        raise signing.AuthError("The request has no %s." % what)
    try:
        return util.b64_strict(text)
    except ValueError:
        raise signing.AuthError("The %s is not valid base64." % what) from None


def _certificate(text, what):
    try:
        return x509.load_der_x509_certificate(_der(text, what))
    except ValueError:
        raise signing.AuthError("The %s is not a valid certificate." % what) from None


class FederationService(Service):
    name = "federation"

    def __init__(self, cloud):
        super().__init__(cloud)
        self.route("POST", r"^/v1/x509$", "federate", self.federate)

    def federate(self, ex):
        data = ex.read_body()
        body = parse_json(data)
        if not isinstance(body, dict):
            raise HttpError(400, "InvalidParameter", "The request body must be a JSON object.")

        def lookup(key_id):
            tenancy, sep, fp = key_id.partition(FED_SEPARATOR)
            if not sep:
                raise signing.AuthError("The key id is not a certificate key id.")
            leaf = _certificate(body.get("certificate"), "certificate")
            if pki.fingerprint(leaf) != fp:
                raise signing.AuthError("The key id's fingerprint does not match the certificate.")
            cert_tenancy = pki.subject_attribute_with_prefix(leaf, pki.TENANT_PREFIX)
            if not cert_tenancy:
                raise signing.AuthError("The certificate names no tenancy.")
            if tenancy != cert_tenancy:
                raise signing.AuthError("The key id's tenancy does not match the certificate.")
            listed = body.get("intermediateCertificates") or []
            if not isinstance(listed, list):
                raise signing.AuthError("intermediateCertificates must be a list.")
            intermediates = [_certificate(t, "intermediate certificate") for t in listed]
            reason = self.cloud.authority.verify_identity_chain(leaf, intermediates, util.utc_now())
            if reason:
                raise signing.AuthError("The certificate is not trusted: %s." % reason)
            principal = {
                "type": "instance",
                "instanceId": pki.subject_attribute_with_prefix(leaf, pki.INSTANCE_PREFIX),
                "compartmentId": pki.subject_attribute_with_prefix(leaf, pki.COMPARTMENT_PREFIX),
                "tenancyId": cert_tenancy,
                "certificateFingerprint": fp,
            }
            return leaf.public_key(), principal

        verified = self.authenticate(ex, body=data, hash_body=True,
                                     required=signing.FEDERATION_HEADERS, key_lookup=lookup)
        try:
            session_key = load_der_public_key(_der(body.get("publicKey"), "publicKey"))
        except (ValueError, signing.AuthError):
            raise HttpError(400, "InvalidParameter",
                            "publicKey is not a valid public key.") from None
        if not isinstance(session_key, rsa.RSAPublicKey) or session_key.key_size < 2048:
            raise HttpError(400, "InvalidParameter",
                            "publicKey must be an RSA key of at least 2048 bits.")
        token = self.cloud.issue_token(verified.principal, session_key)
        ex.send_json(200, {"token": token})
