"""Where the header fields of an array file's datasets lie, found by walking
the file's own structures (version 0 superblock, symbol-table groups,
version 1 object headers), so tests can damage one field of one dataset and
see what the store makes of it. Reads the file only; changes nothing."""
import dataclasses
import struct

SIGNATURE = b"\x89HDF\r\n\x1a\n"

# Object header message types.
DATASPACE = 0x0001
DATATYPE = 0x0003
FILL_VALUE = 0x0005
LAYOUT = 0x0008
FILTERS = 0x000B
CONTINUATION = 0x0010
SYMBOL_TABLE = 0x0011


@dataclasses.dataclass
class Message:
    kind: int
    # File offset of the message's data (after its 8-byte message header).
    offset: int
    size: int


@dataclasses.dataclass
class Header:
    # (file offset, length) of each chunk of the object header, the first
    # with its 16-byte prefix.
    chunks: list
    messages: list
    # The whole file's bytes.
    data: bytes = dataclasses.field(repr=False, default=b"")

    def message(self, kind):
        found = [m for m in self.messages if m.kind == kind]
        if len(found) != 1:
            raise LookupError(f"{len(found)} messages of type {kind:#x}")
        return found[0]

    def has(self, kind):
        return any(m.kind == kind for m in self.messages)


def u(data, at, size):
    return int.from_bytes(data[at:at + size], "little")


def object_header(data, address):
    if data[address] != 1:
        raise ValueError(f"object header at {address} is not version 1")
    count = u(data, address + 2, 2)
    first = u(data, address + 8, 4)
    chunks = [(address, 16 + first)]
    pending = [(address + 16, first)]
    messages = []
    while pending and len(messages) < count:
        start, length = pending.pop(0)
        at = start
        while at + 8 <= start + length and len(messages) < count:
            kind, size = u(data, at, 2), u(data, at + 2, 2)
            messages.append(Message(kind, at + 8, size))
            if kind == CONTINUATION:
                more, more_length = u(data, at + 8, 8), u(data, at + 16, 8)
                chunks.append((more, more_length))
                pending.append((more, more_length))
            at += 8 + size
    return Header(chunks, messages, data)


def heap_name(data, heap_address, offset):
    if data[heap_address:heap_address + 4] != b"HEAP":
        raise ValueError(f"no local heap at {heap_address}")
    segment = u(data, heap_address + 24, 8)
    start = segment + offset
    return data[start:data.index(b"\0", start)].decode()


def group_members(data, header_address):
    """{name: object header address} of a symbol-table group."""
    table = object_header(data, header_address).message(SYMBOL_TABLE)
    tree, heap = u(data, table.offset, 8), u(data, table.offset + 8, 8)
    members = {}
    nodes = [tree]
    while nodes:
        node = nodes.pop()
        if data[node:node + 4] != b"TREE":
            raise ValueError(f"no group B-tree node at {node}")
        level, used = data[node + 5], u(data, node + 6, 2)
        # Keys (8 bytes) and children (8 bytes) alternate after the siblings.
        children = [u(data, node + 24 + 8 + 16 * i, 8) for i in range(used)]
        if level > 0:
            nodes.extend(children)
            continue
        for snod in children:
            if data[snod:snod + 4] != b"SNOD":
                raise ValueError(f"no symbol table node at {snod}")
            for i in range(u(data, snod + 6, 2)):
                entry = snod + 8 + 40 * i
                name = heap_name(data, heap, u(data, entry, 8))
                members[name] = u(data, entry + 8, 8)
    return members


def dataset_headers(path):
    """{path inside the file: Header} of every dataset of the array file."""
    data = open(path, "rb").read()
    if data[:8] != SIGNATURE or data[8] != 0:
        raise ValueError(f"{path} has no version 0 superblock at its start")
    root = u(data, 64, 8)
    series = group_members(data, root)["time_series"]
    out = {}
    for group, address in group_members(data, series).items():
        for name, header in group_members(data, address).items():
            out[f"/time_series/{group}/{name}"] = object_header(data, header)
    return out


# The header fields tests damage, as (name, offset of the field within its
# message's data, width in bytes): the fields a reader must check before it
# trusts the dataset's bytes.
def datatype_fields(header):
    m = header.message(DATATYPE)
    # The byte after the class holds the byte order (bit 0) and, for an
    # integer, the sign (bit 3).
    return {"class": (m.offset, 1), "byte order": (m.offset + 1, 1), "sign": (m.offset + 1, 1),
            "size": (m.offset + 4, 4), "precision": (m.offset + 10, 2),
            # The length of the whole message, in its 8-byte message header.
            "message size": (m.offset - 6, 2)}


def dataspace_fields(header):
    """rank, and each dimension as "dim {i}"."""
    m = header.message(DATASPACE)
    data = header.data
    version, rank = data[m.offset], data[m.offset + 1]
    first = m.offset + (8 if version == 1 else 4)
    fields = {"rank": (m.offset + 1, 1)}
    for i in range(rank):
        fields[f"dim {i}"] = (first + 8 * i, 8)
    return fields


def layout_fields(header):
    """The layout class; for a chunked one each chunk dimension as
    "chunk {i}"; for a compact or contiguous one its size."""
    m = header.message(LAYOUT)
    data = header.data
    fields = {"layout class": (m.offset + 1, 1)}
    kind = data[m.offset + 1]
    if kind == 0:
        fields["compact size"] = (m.offset + 2, 2)
    elif kind == 1:
        fields["contiguous size"] = (m.offset + 10, 8)
    elif kind == 2:
        for i in range(data[m.offset + 2]):
            fields[f"chunk {i}"] = (m.offset + 11 + 4 * i, 4)
    return fields


def filter_fields(header):
    """The pipeline message's type ("filters message type") and each
    filter's id and client values, as "filter {i} id" and "filter {i} value
    {j}"."""
    if not header.has(FILTERS):
        return {}
    m = header.message(FILTERS)
    data = header.data
    version, count = data[m.offset], data[m.offset + 1]
    at = m.offset + (8 if version == 1 else 2)
    fields = {"filters message type": (m.offset - 8, 2)}
    for i in range(count):
        fid, name_length = u(data, at, 2), u(data, at + 2, 2)
        values = u(data, at + 6, 2)
        fields[f"filter {i} id"] = (at, 2)
        at += 8
        if version == 1:
            at += (name_length + 7) // 8 * 8
        for j in range(values):
            fields[f"filter {i} value {j}"] = (at + 4 * j, 4)
        at += 4 * values + (4 if version == 1 and values % 2 else 0)
    return fields


def fields(header):
    """Every field above of the header, by name."""
    return {**datatype_fields(header), **dataspace_fields(header), **layout_fields(header),
            **filter_fields(header)}
