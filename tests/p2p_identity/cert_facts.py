"""Prints facts of a PEM certificate as JSON lines of name=value, read with
python3-cryptography, and checks that its signature verifies with its own key."""
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


def main():
    with open(sys.argv[1], "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    key = cert.public_key()
    key.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
    facts = {
        "subject": cert.subject.rfc4514_string(),
        "issuer": cert.issuer.rfc4514_string(),
        "version": cert.version.name,
        "serial": str(cert.serial_number),
        "not_before": cert.not_valid_before.strftime("%Y-%m-%d %H:%M:%S"),
        "not_after": cert.not_valid_after.strftime("%Y-%m-%d %H:%M:%S"),
        "curve": key.curve.name,
        "signature": cert.signature_algorithm_oid._name,
        "sha256": cert.fingerprint(hashes.SHA256()).hex(),
        "self_signed": "yes",
    }
    for name, value in facts.items():
        print(f"{name}={value}")


if __name__ == "__main__":
    main()
