"""Stand-ins for the servers outside the program: the cloud service and, later, relay nodes.

They serve on loopback only, with certificates of a throw-away test root (see certs.py) that
the program is told to trust through ORVANELKT_CA_FILE.
"""
