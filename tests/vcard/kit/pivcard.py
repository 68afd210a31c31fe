#!/usr/bin/python3
"""A PIV card for the tests, in a virtual reader of pcscd (vsmartcard's vpcd).

  pivcard.py make STATE [--pin P] [--puk K] [--pin-tries N] [--puk-tries N]
      personalises a new card into the file STATE: an RSA-2048 key with its certificate in 9A,
      a P-256 key with its certificate in 9C, PIN, PUK and their tries
  pivcard.py run STATE [--port N] [--pace MS] [--trace]
      inserts that card: connects to vpcd on 127.0.0.1 and answers what pcscd sends it

It answers what OpenSC's PIV driver asks of such a card, and checks the PIN as a real card does:
wrong tries are counted, the last one blocks, and the PUK unblocks. Tries, PIN, PUK and keys live
in STATE and nowhere else, so the card pulled (its process ended) and inserted again is the same
card; what was verified lasts until the card is reset, as on any card.
"""
import argparse
import datetime
import json
import logging
import os
import socket
import struct
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa, utils
from cryptography.x509.oid import NameOID

PIV_AID = bytes.fromhex("A000000308000010000100")
# Where each key's certificate is read from.
CERTIFICATE_OBJECTS = {0x9A: "5FC105", 0x9C: "5FC10A"}
# GENERAL AUTHENTICATE's algorithm byte for each kind of key.
RSA_2048, EC_P256 = 0x07, 0x11
# The card's key references of the PIN and of the PUK.
PIN_REFERENCES = {0x80: "pin", 0x81: "puk"}
# FASC-N of a non-federal issuer (agency code 9999): OpenSC then takes the serial number from
# the GUID, which is new for every card made.
NON_FEDERAL_FASCN = bytes.fromhex("D4E739DA739CED39CE739D836858210842108421C84210C3EB")
# vpcd's one-byte messages; anything longer is an APDU.
POWER_OFF, POWER_ON, RESET, GET_ATR = 0x00, 0x01, 0x02, 0x04

OK = 0x9000
WRONG_LENGTH = 0x6700
SECURITY_NOT_SATISFIED = 0x6982
BLOCKED = 0x6983
CONDITIONS_NOT_SATISFIED = 0x6985
WRONG_DATA = 0x6A80
NOT_FOUND = 0x6A82
WRONG_P1_P2 = 0x6A86
REFERENCE_NOT_FOUND = 0x6A88
INS_NOT_SUPPORTED = 0x6D00


def tries_left(left):
    return 0x63C0 | left


def tlv(tag, value):
    """One BER-TLV; tag is an int of one to three bytes."""
    size = len(value)
    if size < 0x80:
        length = bytes([size])
    elif size < 0x100:
        length = bytes([0x81, size])
    else:
        length = bytes([0x82]) + size.to_bytes(2, "big")
    return tag.to_bytes(max(1, (tag.bit_length() + 7) // 8), "big") + length + value


def parse_tlvs(data):
    """The (tag, value) pairs of a BER-TLV sequence, tags as ints; IndexError when cut short."""
    pairs = []
    i = 0
    while i < len(data):
        start = i
        if data[i] & 0x1F == 0x1F:
            i += 1
            while data[i] & 0x80:
                i += 1
        i += 1
        tag = int.from_bytes(data[start:i], "big")
        size = data[i]
        i += 1
        if size & 0x80:
            count = size & 0x7F
            size = int.from_bytes(data[i:i + count], "big")
            i += count
        if i + size > len(data):
            raise IndexError("TLV longer than its data")
        pairs.append((tag, data[i:i + size]))
        i += size
    return pairs


def unpad(reference_data):
    """A PIN or PUK as sent: padded with FF to 8 bytes."""
    return reference_data.rstrip(b"\xFF").decode("latin-1")


def save(path, state):
    # Written whole and renamed, so that a card pulled mid-write keeps its previous state.
    temporary = path + ".new"
    with open(temporary, "w") as f:
        json.dump(state, f, indent=1)
    os.replace(temporary, path)


def make_atr():
    historical = b"vPIV-test"
    t0 = 0x80 | len(historical)  # TD1 follows
    # TD1 offers T=0 and TD2 follows, TD2 offers T=1; T=1 needs the check byte TCK.
    body = bytes([t0, 0x80, 0x01]) + historical
    check = 0
    for byte in body:
        check ^= byte
    return b"\x3B" + body + bytes([check])


ATR = make_atr()


class Card:
    def __init__(self, path):
        self.path = path
        with open(path) as f:
            self.state = json.load(f)
        self.reset()

    def save(self):
        save(self.path, self.state)

    def reset(self):
        """Power on or reset: nothing is selected or verified any more."""
        self.selected = False
        self.verified = set()
        # 9C wants the PIN verified again for every signature.
        self.fresh_pin = False
        self.chain = None
        self.pending = b""

    # APDUs

    def process(self, apdu):
        if len(apdu) < 4:
            return self.status(WRONG_LENGTH)
        cla, ins, p1, p2 = apdu[:4]
        try:
            data, le = self.body(apdu[4:])
        except IndexError:
            return self.status(WRONG_LENGTH)
        if cla & 0x10:
            # Command chaining: the pieces are kept until the last one arrives.
            previous = self.chain[1] if self.chain and self.chain[0] == ins else b""
            self.chain = (ins, previous + data)
            return self.status(OK)
        if self.chain:
            if self.chain[0] == ins:
                data = self.chain[1] + data
            self.chain = None
        if ins != 0xC0:
            self.pending = b""
        commands = {
            0xA4: self.select,
            0xC0: self.get_response,
            0xCB: self.get_data,
            0x20: self.verify,
            0x24: self.change_reference_data,
            0x2C: self.reset_retry_counter,
            0x87: self.general_authenticate,
        }
        command = commands.get(ins)
        if command is None or (not self.selected and ins not in (0xA4, 0xC0)):
            return self.status(INS_NOT_SUPPORTED)
        try:
            return command(p1, p2, data, le)
        except (IndexError, ValueError) as error:
            logging.info("malformed command %02X: %s", ins, error)
            return self.status(WRONG_DATA)

    @staticmethod
    def body(rest):
        """Data and Le of a short or extended APDU; Le is None when absent."""
        if not rest:
            return b"", None
        if len(rest) == 1:
            return b"", rest[0] or 256
        if rest[0] == 0 and len(rest) >= 3:
            if len(rest) == 3:
                return b"", int.from_bytes(rest[1:3], "big") or 65536
            size = int.from_bytes(rest[1:3], "big")
            data, trailer = rest[3:3 + size], rest[3 + size:]
            if len(data) != size or len(trailer) not in (0, 2):
                raise IndexError("extended APDU of the wrong length")
            return data, (int.from_bytes(trailer, "big") or 65536) if trailer else None
        size = rest[0]
        data, trailer = rest[1:1 + size], rest[1 + size:]
        if len(data) != size or len(trailer) > 1:
            raise IndexError("APDU of the wrong length")
        return data, (trailer[0] or 256) if trailer else None

    @staticmethod
    def status(word):
        return struct.pack(">H", word)

    def answer(self, data, le):
        """Data as long as Le allows (256 bytes without Le); 61xx says GET RESPONSE has more."""
        room = le if le else 256
        self.pending = data[room:]
        if not self.pending:
            return data + self.status(OK)
        return data[:room] + bytes([0x61, len(self.pending) if len(self.pending) < 256 else 0])

    def select(self, p1, p2, data, le):
        # Other drivers of OpenSC probe for their own applications: those are absent here, and a
        # failed selection leaves the current one selected.
        if p1 != 0x04 or len(data) < 5 or not PIV_AID.startswith(data):
            return self.status(NOT_FOUND)
        self.selected = True
        algorithms = tlv(0x80, bytes([RSA_2048])) + tlv(0x80, bytes([EC_P256])) + tlv(0x06, b"\x00")
        template = (tlv(0x4F, PIV_AID[5:]) + tlv(0x79, tlv(0x4F, PIV_AID[:5]))
                    + tlv(0x50, b"Virtual PIV"))
        return self.answer(tlv(0x61, template + tlv(0xAC, algorithms)), le)

    def get_response(self, p1, p2, data, le):
        if not self.pending:
            return self.status(CONDITIONS_NOT_SATISFIED)
        return self.answer(self.pending, le)

    def get_data(self, p1, p2, data, le):
        if (p1, p2) != (0x3F, 0xFF):
            return self.status(WRONG_P1_P2)
        (tag, name), = parse_tlvs(data)
        if tag != 0x5C:
            return self.status(WRONG_DATA)
        if name == b"\x7E":
            discovery = tlv(0x4F, PIV_AID) + tlv(0x5F2F, b"\x40\x00")  # the PIV PIN, no global PIN
            return self.answer(tlv(0x7E, discovery), le)
        content = self.state["objects"].get(name.hex().upper())
        if content is None:
            return self.status(NOT_FOUND)
        return self.answer(tlv(0x53, bytes.fromhex(content)), le)

    def check(self, which, value):
        """Compares a PIN or PUK and counts the try; None when it is right."""
        tries = self.state["tries"][which]
        if tries["left"] == 0:
            return self.status(BLOCKED)
        if len(value) != 8:
            return self.status(WRONG_DATA)
        if unpad(value) == self.state[which]:
            if tries["left"] != tries["most"]:
                tries["left"] = tries["most"]
                self.save()
            return None
        tries["left"] -= 1
        self.save()
        self.verified.discard(which)
        if which == "pin":
            self.fresh_pin = False
        logging.info("wrong %s, %d tries left", which, tries["left"])
        return self.status(tries_left(tries["left"]))

    def verify(self, p1, p2, data, le):
        which = PIN_REFERENCES.get(p2)
        if which is None:
            return self.status(REFERENCE_NOT_FOUND)
        if p1 == 0xFF:
            # Log out.
            self.verified.discard(which)
            self.fresh_pin = self.fresh_pin and which != "pin"
            return self.status(OK)
        if p1 != 0x00:
            return self.status(WRONG_P1_P2)
        if not data:
            # No PIN: the state, which OpenSC reads for the token flags and the login state.
            left = self.state["tries"][which]["left"]
            if left == 0:
                return self.status(BLOCKED)
            return self.status(OK if which in self.verified else tries_left(left))
        refused = self.check(which, data)
        if refused:
            return refused
        self.verified.add(which)
        self.fresh_pin = self.fresh_pin or which == "pin"
        return self.status(OK)

    def change_reference_data(self, p1, p2, data, le):
        which = PIN_REFERENCES.get(p2)
        if which is None:
            return self.status(REFERENCE_NOT_FOUND)
        if p1 != 0x00:
            return self.status(WRONG_P1_P2)
        if len(data) != 16:
            return self.status(WRONG_DATA)
        new = unpad(data[8:])
        if not valid_reference(which, new):
            return self.status(WRONG_DATA)
        refused = self.check(which, data[:8])
        if refused:
            return refused
        self.state[which] = new
        self.save()
        self.verified.add(which)
        return self.status(OK)

    def reset_retry_counter(self, p1, p2, data, le):
        if p2 != 0x80:
            return self.status(REFERENCE_NOT_FOUND)
        if p1 == 0x00:
            # The PUK and the new PIN together.
            if len(data) != 16:
                return self.status(WRONG_DATA)
            puk, new = data[:8], data[8:]
        elif p1 == 0x02:
            # The new PIN alone, after the PUK was verified: OpenSC's C_InitPIN in a session of
            # the SO (user_pin_unblock_style = init_pin_in_so_session), whose login verified it.
            if "puk" not in self.verified:
                return self.status(SECURITY_NOT_SATISFIED)
            puk, new = None, data
        else:
            return self.status(WRONG_P1_P2)
        new = unpad(new)
        if not valid_reference("pin", new):
            return self.status(WRONG_DATA)
        if puk is not None:
            refused = self.check("puk", puk)
            if refused:
                return refused
        self.state["pin"] = new
        self.state["tries"]["pin"]["left"] = self.state["tries"]["pin"]["most"]
        self.save()
        self.verified.discard("pin")
        self.fresh_pin = False
        return self.status(OK)

    def general_authenticate(self, p1, p2, data, le):
        key = self.key(p2)
        if key is None:
            return self.status(REFERENCE_NOT_FOUND)
        if p1 != (RSA_2048 if isinstance(key, rsa.RSAPrivateKey) else EC_P256):
            return self.status(WRONG_P1_P2)
        (tag, template), = parse_tlvs(data)
        fields = dict(parse_tlvs(template))
        if tag != 0x7C or 0x81 not in fields or 0x82 not in fields:
            return self.status(WRONG_DATA)
        if "pin" not in self.verified or (p2 == 0x9C and not self.fresh_pin):
            return self.status(SECURITY_NOT_SATISFIED)
        if p2 == 0x9C:
            self.fresh_pin = False
        signature = sign(key, fields[0x81])
        if signature is None:
            return self.status(WRONG_DATA)
        return self.answer(tlv(0x7C, tlv(0x82, signature)), le)

    def key(self, reference):
        pem = self.state["keys"].get("%02X" % reference)
        return serialization.load_pem_private_key(pem.encode(), None) if pem else None


def valid_reference(which, value):
    # A PIV PIN is 6 to 8 digits; the PUK is any 8 bytes.
    return 6 <= len(value) <= 8 and value.isdigit() if which == "pin" else len(value) == 8


def sign(key, challenge):
    """The card's signature of what GENERAL AUTHENTICATE brings, or None when it does not fit."""
    if isinstance(key, rsa.RSAPrivateKey):
        # Raw RSA: OpenSC sends the block already padded.
        numbers = key.private_numbers()
        modulus = numbers.public_numbers.n
        size = (modulus.bit_length() + 7) // 8
        block = int.from_bytes(challenge, "big")
        if len(challenge) != size or block >= modulus:
            return None
        return pow(block, numbers.d, modulus).to_bytes(size, "big")
    # ECDSA of a hash, DER-encoded; a longer hash is cut to the key's size, as ECDSA does.
    digest = challenge[:32].rjust(32, b"\x00")
    return key.sign(digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))


# Personalisation


def make(path, pin, puk, pin_tries, puk_tries):
    state = {
        "pin": pin,
        "puk": puk,
        "tries": {
            "pin": {"left": pin_tries, "most": pin_tries},
            "puk": {"left": puk_tries, "most": puk_tries},
        },
        "keys": {},
        "objects": {},
    }
    chuid = (tlv(0x30, NON_FEDERAL_FASCN) + tlv(0x34, os.urandom(16)) + tlv(0x35, b"20991231")
             + tlv(0x3E, b"") + tlv(0xFE, b""))
    state["objects"]["5FC102"] = chuid.hex()
    for reference, key in ((0x9A, rsa.generate_private_key(65537, 2048)),
                           (0x9C, ec.generate_private_key(ec.SECP256R1()))):
        state["keys"]["%02X" % reference] = key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()).decode()
        certificate = tlv(0x70, self_signed(key, "Virtual PIV %02X" % reference))
        # 71 00: the certificate is not compressed.
        state["objects"][CERTIFICATE_OBJECTS[reference]] = (certificate + tlv(0x71, b"\x00")
                                                            + tlv(0xFE, b"")).hex()
    save(path, state)


def self_signed(key, common_name):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=3650))
                   .sign(key, hashes.SHA256()))
    return certificate.public_bytes(serialization.Encoding.DER)


# The reader


def receive(link, size):
    data = b""
    while len(data) < size:
        # vpcd writes the length and the APDU separately, and Nagle holds the APDU back until the
        # length is acknowledged: a delayed acknowledgement would cost 40 ms for every APDU.
        link.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        piece = link.recv(size - len(data))
        if not piece:
            raise ConnectionError("vpcd closed the connection")
        data += piece
    return data


def send(link, message):
    link.sendall(struct.pack(">H", len(message)) + message)


def serve(card, link, pace):
    """vpcd's messages: two bytes of length, then a control byte or an APDU."""
    while True:
        (size,) = struct.unpack(">H", receive(link, 2))
        message = receive(link, size)
        if size == 1:
            if message[0] in (POWER_OFF, POWER_ON, RESET):
                card.reset()
            elif message[0] == GET_ATR:
                send(link, ATR)
            continue
        response = card.process(message)
        time.sleep(pace)
        logging.debug("> %s\n< %s", message.hex(), response.hex())
        send(link, response)


def run(path, port, pace):
    card = Card(path)
    while True:
        try:
            link = socket.create_connection(("127.0.0.1", port))
        except OSError:
            # pcscd has not opened the reader yet, or is restarting it.
            time.sleep(0.1)
            continue
        link.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        logging.info("in the reader")
        try:
            serve(card, link, pace)
        except OSError as error:
            logging.info("out of the reader: %s", error)
        link.close()
        card.reset()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    actions = parser.add_subparsers(dest="action", required=True)
    personalise = actions.add_parser("make", help="personalise a new card")
    personalise.add_argument("state")
    personalise.add_argument("--pin", default="123456")
    personalise.add_argument("--puk", default="12345678")
    personalise.add_argument("--pin-tries", type=int, default=3)
    personalise.add_argument("--puk-tries", type=int, default=3)
    insert = actions.add_parser("run", help="insert the card into vpcd's reader")
    insert.add_argument("state")
    insert.add_argument("--port", type=int, default=0x8C7B)
    insert.add_argument("--pace", type=int, default=0, metavar="MS",
                        help="time the card takes for every APDU")
    insert.add_argument("--trace", action="store_true", help="log every APDU")
    arguments = parser.parse_args()
    if arguments.action == "make":
        if not (valid_reference("pin", arguments.pin) and valid_reference("puk", arguments.puk)):
            sys.exit("the PIN must be 6 to 8 digits, the PUK 8 characters")
        if not (0 < arguments.pin_tries < 16 and 0 < arguments.puk_tries < 16):
            sys.exit("tries must be 1 to 15")
        make(arguments.state, arguments.pin, arguments.puk, arguments.pin_tries,
             arguments.puk_tries)
        return
    logging.basicConfig(level=logging.DEBUG if arguments.trace else logging.INFO,
                        format="%(asctime)s pivcard: %(message)s")
    run(arguments.state, arguments.port, arguments.pace / 1000)


if __name__ == "__main__":
    main()
