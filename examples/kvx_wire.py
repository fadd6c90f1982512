"""The frame of docs/wire.md in Python: decode, encode, and the answer to a
request. Plain Python (struct only), so that a service in Python on either
transport, ZeroMQ (examples/python_service.py) or NATS, and the
project's own end-to-end runs share one codec; copy it with the example.
"""
import struct

# docs/wire.md, section 2: the frame.
MAGIC = b"KW"
VERSION = 1
FLAG_PREPARED = 0x01
MAX_FRAME = 65536
MAX_TEXT = 16384
MAX_ITEMS = 12
MAX_INDEX = 8

# docs/wire.md, section 3: the fields (include/commagent/message_fields.h).
TAG_PACKET_TYPE, IDX_PACKET_TYPE, PACKET_ANSWER = 3, 0, 1
TAG_PACKET_ID, IDX_PACKET_ID = 11, 0
TAG_CALL_MODE, IDX_CALL_MODE = 61, 3
CALL_SYNC, CALL_ASYNC, CALL_ONEWAY = 1, 2, 4


class BadFrame(Exception):
    """A frame the decoder refuses; the argument is the reason."""


class Message:
    """A decoded frame: prepare arguments and items in order.

    items maps tag -> (ints, texts), each a dict index -> value; Python
    dicts keep insertion order, which is the frame's item order.
    """

    def __init__(self):
        self.prepared = None  # (a, b) or None
        self.items = {}

    def int_at(self, tag, index):
        item = self.items.get(tag)
        return item[0].get(index, 0) if item else 0

    def has_int(self, tag, index):
        item = self.items.get(tag)
        return item is not None and index in item[0]

    def set_int(self, tag, index, value):
        self.items.setdefault(tag, ({}, {}))[0][index] = value


def decode(frame):
    """Returns the Message in `frame`, or raises BadFrame."""
    if len(frame) > MAX_FRAME:
        raise BadFrame("frame_too_large")
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(frame):
            raise BadFrame("truncated")
        chunk = frame[pos:pos + n]
        pos += n
        return chunk

    if take(2) != MAGIC:
        raise BadFrame("bad_magic")
    if take(1)[0] != VERSION:
        raise BadFrame("unknown_version")
    flags = take(1)[0]
    if flags & ~FLAG_PREPARED:
        raise BadFrame("bad_flags")
    message = Message()
    if flags & FLAG_PREPARED:
        message.prepared = struct.unpack("<ii", take(8))
    count = take(1)[0]
    if count > MAX_ITEMS:
        raise BadFrame("too_many_items")
    for _ in range(count):
        tag, int_mask, text_mask = struct.unpack("<iBB", take(6))
        if tag in message.items:
            raise BadFrame("duplicate_tag")
        ints, texts = {}, {}
        for index in range(MAX_INDEX):
            if int_mask >> index & 1:
                ints[index] = struct.unpack("<i", take(4))[0]
        for index in range(MAX_INDEX):
            if text_mask >> index & 1:
                (length,) = struct.unpack("<H", take(2))
                if length > MAX_TEXT:
                    raise BadFrame("text_too_long")
                text = take(length)
                if b"\0" in text:
                    raise BadFrame("zero_in_text")
                texts[index] = text
        message.items[tag] = (ints, texts)
    if pos != len(frame):
        raise BadFrame("trailing_bytes")
    return message


def encode(message):
    """Returns the frame of `message` (bytes)."""
    out = bytearray(MAGIC)
    out.append(VERSION)
    if message.prepared is not None:
        out.append(FLAG_PREPARED)
        out += struct.pack("<ii", *message.prepared)
    else:
        out.append(0)
    out.append(len(message.items))
    for tag, (ints, texts) in message.items.items():
        int_mask = sum(1 << i for i in ints)
        text_mask = sum(1 << i for i in texts)
        out += struct.pack("<iBB", tag, int_mask, text_mask)
        for index in sorted(ints):
            out += struct.pack("<i", ints[index])
        for index in sorted(texts):
            out += struct.pack("<H", len(texts[index])) + texts[index]
    return bytes(out)


def answer_of(request):
    """The answer to `request`: every item copied, tag 3 index 0 set to 1.

    Copying keeps the packet id (tag 11 index 0), the call mode (tag 61
    index 3) and the caller's payload (tags 200, 201) as they were.
    """
    answer = Message()
    for tag, (ints, texts) in request.items.items():
        answer.items[tag] = (dict(ints), dict(texts))
    answer.set_int(TAG_PACKET_TYPE, IDX_PACKET_TYPE, PACKET_ANSWER)
    return answer
