"""The test cloud's CA and server certificate, kept in a folder and made there when
missing (certgen.py)."""
import os

CA_FILE = "ca.pem"
CERT_FILE = "server.pem"
KEY_FILE = "server.key"


def make(directory, names=None, ca_common_name="testcloud CA", days=30):
    """Writes ca.pem, server.pem and server.key into directory (made when missing)
    unless all three are there already; returns their paths. names: the server's DNS
    names (default localhost and 127.0.0.1); days: how long both stay valid."""
    os.makedirs(directory, exist_ok=True)
    paths = tuple(os.path.join(directory, n) for n in (CA_FILE, CERT_FILE, KEY_FILE))
    if not all(os.path.exists(p) for p in paths):
        # Imported only here: the certificate library is a good part of a start-up.
        import certgen
        certgen.write(paths, names, ca_common_name, days)
    return paths
