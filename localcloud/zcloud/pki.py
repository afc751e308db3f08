"""The local cloud's certificate authority.

One root signs an intermediate (which issues instance identity certificates) and the TLS server
certificate of the HTTPS services. The root is what clients trust. CA and server keys are EC P-256
because they are fast to make; the instance leaf key and the token signing key are RSA 2048 because
the agent signs with the leaf key and the tokens are RS256.
"""

import datetime
import hashlib
import ipaddress
import threading

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

TENANT_PREFIX = "zvk-tenant:"
INSTANCE_PREFIX = "zvk-instance:"
COMPARTMENT_PREFIX = "zvk-compartment:"

# Names the TLS certificate answers to. OpenSSL refuses wildcards directly below a one-label
# suffix ("*.localhost"), so the service names under localhost are listed one by one.
DEFAULT_TLS_NAMES = (
    "localhost",
    "instance-agent.localhost",
    "iaas.localhost",
    "auth.localhost",
    "objectstorage.localhost",
    "secrets.localhost",
    "artifacts.localhost",
    "generic.artifacts.localhost",
)


def new_rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


class KeyFuture:
    """An RSA key made on a thread of its own, so that start-up does not wait for it."""

    def __init__(self):
        self._key = None
        self._thread = threading.Thread(target=self._run, name="localcloud-keygen")
        self._thread.start()

    def _run(self):
        self._key = new_rsa_key()

    def get(self):
        self._thread.join()
        return self._key


def new_ec_key():
    return ec.generate_private_key(ec.SECP256R1())


def cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


def key_pem(key, pkcs8=False):
    fmt = serialization.PrivateFormat
    data = key.private_bytes(serialization.Encoding.PEM,
                             fmt.PKCS8 if pkcs8 else fmt.TraditionalOpenSSL,
                             serialization.NoEncryption())
    return data.decode("ascii")


def public_key_pem(key):
    return key.public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    ).decode("ascii")


def fingerprint(cert):
    """SHA-1 of the DER bytes: lower-case hex pairs joined by colons, as federation key ids use."""
    digest = hashlib.sha1(cert.public_bytes(serialization.Encoding.DER)).hexdigest()
    return ":".join(digest[i : i + 2] for i in range(0, len(digest), 2))


def api_key_fingerprint(public_key):
    """MD5 of the public key's DER SubjectPublicKeyInfo, lower-case hex pairs joined by colons:
    the fingerprint a user's API key is known by (the third part of its key id)."""
    der = public_key.public_bytes(serialization.Encoding.DER,
                                  serialization.PublicFormat.SubjectPublicKeyInfo)
    digest = hashlib.md5(der).hexdigest()
    return ":".join(digest[i : i + 2] for i in range(0, len(digest), 2))


def subject_attribute_with_prefix(cert, prefix):
    """Value after `prefix` of the first text subject attribute that starts with it, else None."""
    for attribute in cert.subject:
        value = attribute.value
        if isinstance(value, str) and value.startswith(prefix):
            return value[len(prefix) :]
    return None


def _name(common_name, *org_units):
    attributes = [x509.NameAttribute(NameOID.COMMON_NAME, common_name)]
    attributes += [x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, ou) for ou in org_units]
    attributes.append(x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Zembra Local Cloud"))
    return x509.Name(attributes)


def _builder(subject, issuer_name, public_key, not_before, not_after):
    return (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer_name)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
    )


def verify_issued_by(cert, issuer):
    """Whether `issuer` signed `cert` (names match and the signature verifies)."""
    if cert.issuer != issuer.subject:
        return False
    key = issuer.public_key()
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                       cert.signature_hash_algorithm)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(cert.signature, cert.tbs_certificate_bytes,
                       ec.ECDSA(cert.signature_hash_algorithm))
        else:
            return False
    except InvalidSignature:
        return False
    return True


def _is_ca(cert):
    try:
        return cert.extensions.get_extension_for_class(x509.BasicConstraints).value.ca
    except x509.ExtensionNotFound:
        return False


class Leaf:
    """An instance identity: certificate, RSA key and the tenancy it names (None: no attribute)."""

    def __init__(self, cert, key, tenancy):
        self.cert = cert
        self.key = key
        self.tenancy = tenancy


class Authority:
    """Root, intermediate, TLS server certificate and instance leaf of one local cloud run."""

    def __init__(self, tls_names=DEFAULT_TLS_NAMES, leaf_validity=datetime.timedelta(days=1),
                 root_common_name="Zembra Local Cloud Root CA"):
        self._lock = threading.Lock()
        self._leaf_validity = leaf_validity
        now = datetime.datetime.now(datetime.timezone.utc)
        self._not_before = now - datetime.timedelta(minutes=5)
        self._not_after = now + datetime.timedelta(days=30)

        self.root_key = new_ec_key()
        root_name = _name(root_common_name)
        self.root_cert = (
            _builder(root_name, root_name, self.root_key.public_key(), self._not_before,
                     self._not_after)
            .add_extension(x509.BasicConstraints(ca=True, path_length=1), critical=True)
            .add_extension(_ca_key_usage(), critical=True)
            .sign(self.root_key, hashes.SHA256())
        )

        self.intermediate_key = new_ec_key()
        self.intermediate_cert = (
            _builder(_name("Zembra Local Cloud Instance Identity CA"), root_name,
                     self.intermediate_key.public_key(), self._not_before, self._not_after)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(_ca_key_usage(), critical=True)
            .add_extension(_authority_key_id(self.root_key), critical=False)
            .sign(self.root_key, hashes.SHA256())
        )

        self.server_key, self.server_cert = self.issue_server_cert(
            tls_names, ("127.0.0.1", "::1"))
        self._leaf = None

    def issue_server_cert(self, dns_names, ip_addresses):
        """A new TLS server key and certificate, issued by the root, for exactly these names."""
        key = new_ec_key()
        alt_names = [x509.DNSName(n) for n in dns_names]
        alt_names += [x509.IPAddress(ipaddress.ip_address(a)) for a in ip_addresses]
        cert = (
            _builder(_name(dns_names[0] if dns_names else "server"), self.root_cert.subject,
                     key.public_key(), self._not_before, self._not_after)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(_leaf_key_usage(key_encipherment=False), critical=True)
            .add_extension(_authority_key_id(self.root_key), critical=False)
            .sign(self.root_key, hashes.SHA256())
        )
        return key, cert

    # The leaf is replaced as a whole, so readers take one reference and use it.
    def leaf(self):
        with self._lock:
            return self._leaf

    def issue_leaf(self, key, instance_id, compartment_id, tenancy):
        """Issues (and makes current) an identity certificate for the instance.

        The tenancy is carried as a subject attribute "zvk-tenant:<tenancy>"; None leaves the
        attribute out, which the federation service refuses.
        """
        units = [INSTANCE_PREFIX + instance_id, COMPARTMENT_PREFIX + compartment_id]
        if tenancy is not None:
            units.append(TENANT_PREFIX + tenancy)
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (
            _builder(_name(instance_id, *units), self.intermediate_cert.subject, key.public_key(),
                     now - datetime.timedelta(minutes=5), now + self._leaf_validity)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(_leaf_key_usage(), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
            .add_extension(_authority_key_id(self.intermediate_key), critical=False)
            .sign(self.intermediate_key, hashes.SHA256())
        )
        leaf = Leaf(cert, key, tenancy)
        with self._lock:
            self._leaf = leaf
        return leaf

    def root_pem(self):
        return cert_pem(self.root_cert)

    def verify_identity_chain(self, leaf, intermediates, now):
        """Checks that `leaf` chains through one of `intermediates` to the root, all valid at `now`.

        Returns None when the chain holds, else the reason.
        """
        if not _valid_at(leaf, now):
            return "certificate is not valid at this time"
        if _is_ca(leaf):
            return "certificate is a CA certificate"
        for candidate in intermediates:
            if not verify_issued_by(leaf, candidate):
                continue
            if not _is_ca(candidate):
                return "intermediate certificate is not a CA"
            if not _valid_at(candidate, now):
                return "intermediate certificate is not valid at this time"
            if not verify_issued_by(candidate, self.root_cert):
                return "intermediate certificate is not issued by a trusted root"
            return None
        return "certificate is not issued by any of the intermediate certificates"


def _valid_at(cert, now):
    naive = now.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return cert.not_valid_before <= naive <= cert.not_valid_after


def _authority_key_id(issuer_key):
    return x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key())


def _ca_key_usage():
    return x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                         crl_sign=True, encipher_only=False, decipher_only=False)


def _leaf_key_usage(key_encipherment=True):
    return x509.KeyUsage(digital_signature=True, content_commitment=False,
                         key_encipherment=key_encipherment,
                         data_encipherment=False, key_agreement=False, key_cert_sign=False,
                         crl_sign=False, encipher_only=False, decipher_only=False)
