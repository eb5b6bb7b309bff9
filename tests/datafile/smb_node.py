#!/usr/bin/python3
# A BBS node on another machine, reaching one tree file through an SMB2 share:
# it takes the header lock (bytes 0 to 11) as an SMB byte-range lock, writes
# over SMB and inserts keyed records as the tree engine does. Driven line by
# line on standard input; every command is answered with one line, so the test
# can hand over between the node and itself without timing anything.
#
#   lock       take the header lock, waiting while another holds it: LOCKED
#   trylock    one attempt: GRANTED (then held) or REFUSED <status>
#   unlock     UNLOCKED
#   write O H  write the hex bytes H at offset O: WRITTEN or DENIED <status>
#   insert P N insert keys P0000 .. P(N-1) under the lock: INSERTED <count>
#   quit       BYE
#
# Usage: smb_node.py PORT SHARE FILE
import sys
import time

from impacket import smb3structs as s3
from impacket.smbconnection import SMBConnection, SessionError

port, share, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port,
                     preferredDialect=s3.SMB2_DIALECT_21)
conn.login("guest", "")
tree = conn.connectTree(share)
fid = conn.openFile(tree, name, desiredAccess=s3.FILE_READ_DATA | s3.FILE_WRITE_DATA,
                    shareMode=s3.FILE_SHARE_READ | s3.FILE_SHARE_WRITE | s3.FILE_SHARE_DELETE,
                    creationOption=0, creationDisposition=s3.FILE_OPEN)
smb = conn.getSMBServer()

HEADER = 12
KEY_OFFSET = 9


def lock_request(flags):
    """One SMB2 LOCK of the header range; the NT status of the answer."""
    element = s3.SMB2_LOCK_ELEMENT()
    element["Offset"] = 0
    element["Length"] = HEADER
    element["Flags"] = flags
    packet = smb.SMB_PACKET()
    packet["Command"] = s3.SMB2_LOCK
    packet["TreeID"] = tree
    request = s3.SMB2Lock()
    request["FileID"] = fid
    request["LockCount"] = 1
    request["LockSequence"] = 0
    request["Locks"] = element.getData()
    packet["Data"] = request
    return smb.recvSMB(smb.sendSMB(packet))["Status"]


def try_lock():
    return lock_request(s3.SMB2_LOCKFLAG_EXCLUSIVE_LOCK | s3.SMB2_LOCKFLAG_FAIL_IMMEDIATELY)


def lock():
    # A node waits for the lock as the engine does: attempt, pause, attempt.
    while try_lock() != 0:
        time.sleep(0.001)


def unlock():
    status = lock_request(s3.SMB2_LOCKFLAG_UNLOCK)
    if status != 0:
        raise RuntimeError("unlock refused: 0x%x" % status)


def read(offset, count):
    data = conn.readFile(tree, fid, offset, count)
    if len(data) != count:
        raise RuntimeError("short read at %d" % offset)
    return data


def write(offset, data):
    conn.writeFile(tree, fid, data, offset)


def u32(data, at):
    return int.from_bytes(data[at:at + 4], "little", signed=True)


def p32(value):
    return value.to_bytes(4, "little", signed=True)


def insert(key):
    """Inserts one keyed record as the engine does; False when the key is there."""
    head = read(0, 24)
    size = int.from_bytes(head[2:4], "little")
    first = u32(head, 4)
    position = lambda n: first + (n - 1) * size
    root, count = u32(head, 12), u32(head, 20)
    wanted = key.encode("ascii")
    parent, side, node = 0, 0, root
    while node != 0:
        record = read(position(node), KEY_OFFSET + 1 + 25)
        stored = record[KEY_OFFSET + 1:KEY_OFFSET + 1 + record[KEY_OFFSET]]
        if wanted == stored:
            return False
        parent, side = node, (1 if wanted < stored else 5)
        node = u32(record, side)
    n = u32(head, 8)
    if n == 0:
        raise RuntimeError("free list empty: the fixture must hold enough free records")
    following = u32(read(position(n), 6), 2)
    if following == 0:
        raise RuntimeError("the last free record: the fixture must hold more")
    write(8, p32(following))
    record = bytearray(size)
    record[KEY_OFFSET] = len(wanted)
    record[KEY_OFFSET + 1:KEY_OFFSET + 1 + len(wanted)] = wanted
    write(position(n), bytes(record))
    if parent == 0:
        write(12, p32(n))
    else:
        write(position(parent) + side, p32(n))
    write(20, p32(count + 1))
    return True


for line in sys.stdin:
    words = line.split()
    if not words:
        continue
    command = words[0]
    if command == "lock":
        lock()
        answer = "LOCKED"
    elif command == "trylock":
        status = try_lock()
        answer = "GRANTED" if status == 0 else "REFUSED 0x%x" % status
    elif command == "unlock":
        unlock()
        answer = "UNLOCKED"
    elif command == "write":
        try:
            write(int(words[1]), bytes.fromhex(words[2]))
            answer = "WRITTEN"
        except SessionError as error:
            answer = "DENIED 0x%x" % error.getErrorCode()
    elif command == "insert":
        inserted = 0
        for i in range(int(words[2])):
            lock()
            try:
                inserted += insert("%s%04d" % (words[1], i))
            finally:
                unlock()
        answer = "INSERTED %d" % inserted
    elif command == "quit":
        print("BYE", flush=True)
        break
    else:
        answer = "UNKNOWN"
    print(answer, flush=True)
