/*
 * Checks a minidump from the outside: ReadDump writes the Python script from ReaderScript to a
 * temporary file, runs it with python3 on the dump, and turns the printed key=value lines into a
 * map. The script walks the stream directory and then reads the streams it knows, so an absent
 * stream simply leaves its keys out. A failed check ends the script there, with the keys found so
 * far still printed next to "error". Callers therefore look at "error" first, since the other keys
 * may be present and incomplete.
 */
#pragma once

// Tests only: reads a minidump file with a small Python program of its own, written from the file
// format and not from the writer, and returns what it found as key=value pairs. A file that breaks the
// format gives the key "error". The build id of every module is also read from the module's ELF file on
// disk and compared with the one in the dump.

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>

namespace MinidumpTest
{

// The order of the sections in the script matters. The memory list (stream 5) comes before the
// thread list, because stack.listed is 1 only when the thread's start, size and file offset equal
// one of the ranges collected there. The exception and the threads come before the modules,
// because the .module keys look up the rip values that those sections stored. Number formats
// differ by key: registers, addresses and the header's signature and version are hexadecimal
// without a prefix, while sizes, counts, ids and the header's flags are decimal.
inline const char* ReaderScript()
{
    // The raw string hands backslashes to Python unchanged, and its lines start at column zero
    // because Python reads indentation. Printing happens only at the end or in fail, so an
    // exception, such as unpacking past the end of the data, leaves standard output empty. A
    // module whose file on disk gives no build id is not counted in buildids_checked; one with an
    // id on disk but none in the dump counts as mismatched. In stream 9 the ranges carry no
    // offsets: with sizes 4096 and 8192, the second starts at base + 4096.
    return R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
marker = bytes.fromhex(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
out = {}
def fail(msg):
    out['error'] = msg
    for k, v in out.items(): print('%s=%s' % (k, v))
    sys.exit(0)
def check(rva, size, what):
    if rva + size > len(data): fail('%s outside the file' % what)
check(0, 32, 'header')
sig, ver, n, dirrva, cks, ts, flags = struct.unpack_from('<IIIIIIQ', data, 0)
out['signature'] = '%08x' % sig
out['version'] = '%x' % (ver & 0xffff)
out['flags'] = flags
check(dirrva, 12 * n, 'directory')
streams = {}
for i in range(n):
    t, size, rva = struct.unpack_from('<III', data, dirrva + 12 * i)
    check(rva, size, 'stream %x' % t)
    if t in streams: fail('stream %x twice' % t)
    streams[t] = (size, rva)
out['streams'] = ','.join('%x' % t for t in sorted(streams))
def string(rva):
    check(rva, 4, 'string')
    length, = struct.unpack_from('<I', data, rva)
    check(rva + 4, length + 2, 'string')
    if data[rva + 4 + length:rva + 6 + length] != b'\0\0': fail('string without terminator')
    return data[rva + 4:rva + 4 + length].decode('utf-16-le')
names = ['rax', 'rcx', 'rdx', 'rbx', 'rsp', 'rbp', 'rsi', 'rdi', 'r8', 'r9', 'r10', 'r11', 'r12', 'r13',
         'r14', 'r15', 'rip']
def context(size, rva, prefix):
    if size != 1232: fail('context of %d bytes' % size)
    check(rva, size, 'context')
    out[prefix + 'flags'] = '%x' % struct.unpack_from('<I', data, rva + 0x30)[0]
    out[prefix + 'cs'] = '%x' % struct.unpack_from('<H', data, rva + 0x38)[0]
    for name, value in zip(names, struct.unpack_from('<17Q', data, rva + 0x78)):
        out[prefix + name] = '%x' % value
def elf_build_id(path):
    # The GNU build id note of an ELF file, read from the file's program headers.
    try:
        f = open(path, 'rb')
    except OSError:
        return None
    with f:
        head = f.read(64)
        if len(head) < 64 or head[:4] != b'\x7fELF' or head[4] != 2: return None
        phoff, = struct.unpack_from('<Q', head, 32)
        phentsize, phnum = struct.unpack_from('<HH', head, 54)
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            ptype, _, poff, _, _, pfilesz = struct.unpack('<IIQQQQ', f.read(40))
            if ptype != 4: continue
            f.seek(poff)
            notes = f.read(pfilesz)
            at = 0
            while at + 12 <= len(notes):
                namesz, descsz, ntype = struct.unpack_from('<III', notes, at)
                descat = at + 12 + ((namesz + 3) & ~3)
                if ntype == 3 and notes[at + 12:at + 12 + namesz] == b'GNU\0':
                    return notes[descat:descat + descsz]
                at = descat + ((descsz + 3) & ~3)
    return None
ranges = []
if 5 in streams:
    size, rva = streams[5]
    count, = struct.unpack_from('<I', data, rva)
    if size != 4 + 16 * count: fail('memory list size')
    for i in range(count):
        start, dsize, drva = struct.unpack_from('<QII', data, rva + 4 + 16 * i)
        check(drva, dsize, 'memory range')
        ranges.append((start, dsize, drva))
    out['memory.count'] = count
if 6 in streams:
    size, rva = streams[6]
    if size != 168: fail('exception stream size')
    tid, _, code, eflags, record, address, count, _ = struct.unpack_from('<IIIIQQII', data, rva)
    csize, crva = struct.unpack_from('<II', data, rva + 160)
    out['exception.thread'] = tid
    out['exception.code'] = code
    out['exception.flags'] = eflags
    out['exception.address'] = '%x' % address
    out['exception.parameter_count'] = count
    context(csize, crva, 'exception.context.')
if 3 in streams:
    size, rva = streams[3]
    count, = struct.unpack_from('<I', data, rva)
    if size != 4 + 48 * count: fail('thread list size')
    out['thread.count'] = count
    for i in range(count):
        tid, _, _, _, teb, sstart, ssize, srva, csize, crva = struct.unpack_from('<IIIIQQIIII', data,
                                                                                 rva + 4 + 48 * i)
        check(srva, ssize, 'stack')
        p = 'thread%d.' % i
        out[p + 'id'] = tid
        out[p + 'stack.size'] = ssize
        out[p + 'stack.listed'] = int(any(r == (sstart, ssize, srva) for r in ranges))
        context(csize, crva, p + 'context.')
        rsp = int(out[p + 'context.rsp'], 16)
        out[p + 'stack.holds_rsp'] = int(sstart <= rsp < sstart + ssize)
        if marker is not None:
            out[p + 'stack.has_marker'] = int(marker in data[srva:srva + ssize])
if 4 in streams:
    size, rva = streams[4]
    count, = struct.unpack_from('<I', data, rva)
    if size != 4 + 108 * count: fail('module list size')
    modules = []
    checked = 0
    mismatched = []
    for i in range(count):
        at = rva + 4 + 108 * i
        base, msize, _, _, namerva = struct.unpack_from('<QIIII', data, at)
        cvsize, cvrva = struct.unpack_from('<II', data, at + 76)
        name = string(namerva)
        modules.append((base, msize, name))
        dumped = None
        if cvsize > 0:
            check(cvrva, cvsize, 'codeview record')
            if cvsize < 5 or struct.unpack_from('<I', data, cvrva)[0] != 0x4270454c:
                fail('codeview record of %s is not an ELF build id' % name)
            dumped = data[cvrva + 4:cvrva + cvsize]
        on_disk = elf_build_id(name)
        if on_disk is not None:
            checked += 1
            if dumped != on_disk: mismatched.append(name)
    out['module.count'] = count
    out['module.names'] = '|'.join(m[2] for m in modules)
    out['module.buildids_checked'] = checked
    out['module.buildids_mismatched'] = '|'.join(mismatched)
    for key in ['exception.context.rip', 'thread0.context.rip']:
        if key in out:
            rip = int(out[key], 16)
            out[key + '.module'] = next((m[2] for m in modules if m[0] <= rip < m[0] + m[1]), '')
if 7 in streams:
    size, rva = streams[7]
    if size != 56: fail('system information size')
    arch, level, rev, nproc, ptype, major, minor, build, platform, csd = struct.unpack_from('<HHHBBIIIII',
                                                                                           data, rva)
    out['system.arch'] = arch
    out['system.processors'] = nproc
    out['system.platform'] = '%x' % platform
    out['system.version'] = '%d.%d.%d' % (major, minor, build)
    out['system.csd'] = string(csd)
if 15 in streams:
    size, rva = streams[15]
    info_size, flags1, pid = struct.unpack_from('<III', data, rva)
    if size != 24 or info_size != 24: fail('misc information size')
    out['misc.flags'] = flags1
    out['misc.pid'] = pid
if 9 in streams:
    size, rva = streams[9]
    count, base = struct.unpack_from('<QQ', data, rva)
    if size != 16 + 16 * count: fail('memory64 list size')
    total = 0
    found = 0
    for i in range(count):
        start, dsize = struct.unpack_from('<QQ', data, rva + 16 + 16 * i)
        if marker is not None and marker in data[base + total:base + total + dsize]: found = 1
        total += dsize
    check(base, total, 'memory64 data')
    out['memory64.count'] = count
    if marker is not None: out['memory64.has_marker'] = found
def stream_bytes(t):
    size, rva = streams[t]
    return data[rva:rva + size]
if 0x47670004 in streams:
    status = dict(line.split(':', 1) for line in stream_bytes(0x47670004).decode().splitlines() if ':' in line)
    out['linux.status.name'] = status.get('Name', '').strip()
    out['linux.status.pid'] = status.get('Pid', '').strip()
if 0x47670006 in streams:
    out['linux.cmdline'] = stream_bytes(0x47670006).hex()
if 0x47670008 in streams:
    out['linux.auxv'] = stream_bytes(0x47670008).hex()
if 0x47670009 in streams:
    import re
    lines = stream_bytes(0x47670009).decode().splitlines()
    shape = re.compile(r'^[0-9a-f]+-[0-9a-f]+ [r-][w-][x-][ps] [0-9a-f]+ [0-9a-f]+:[0-9a-f]+ [0-9]+ *(.*)$')
    out['linux.maps.lines'] = len(lines)
    out['linux.maps.valid'] = int(all(shape.match(line) for line in lines))
    out['linux.maps.paths'] = '|'.join(sorted(set(m.group(1) for m in map(shape.match, lines) if m and m.group(1))))
if 0x4767000a in streams:
    size, rva = streams[0x4767000a]
    if size < 40 or (size - 40) % 16 != 0: fail('shared-library list size')
    version, maprva, count, _, brk, ldbase, dynamic = struct.unpack_from('<IIIIQQQ', data, rva)
    check(maprva, 24 * count, 'link maps')
    maps = []
    for i in range(count):
        addr, namerva, _, ld = struct.unpack_from('<QIIQ', data, maprva + 24 * i)
        maps.append((addr, string(namerva), ld))
    out['dso.version'] = version
    out['dso.count'] = count
    out['dso.dynamic'] = '%x' % dynamic
    out['dso.dynamic_entries'] = (size - 40) // 16
    last_tag, = struct.unpack_from('<q', data, rva + size - 16)
    out['dso.dynamic_ends_with_null'] = int(last_tag == 0)
    out['dso.names'] = '|'.join(m[1] for m in maps)
    out['dso.addresses'] = '|'.join('%x' % m[0] for m in maps)
    out['dso.dynamics'] = '|'.join('%x' % m[2] for m in maps)
for k, v in out.items(): print('%s=%s' % (k, v))
)PY";
}

// Runs the reader on path (optionally searching the stack and the full memory for the bytes of markerHex).
inline std::map<std::string, std::string> ReadDump(const std::string& path, const std::string& markerHex = "")
{
    std::map<std::string, std::string> result;
    // mkstemp replaces the six X in place, so the name must be a writable array. It also creates
    // the file, so tests that run side by side get scripts of their own.
    char scriptPath[] = "/tmp/minidump-reader-XXXXXX";
    const int fd = mkstemp(scriptPath);
    if (fd < 0)
    {
        result["error"] = "no script file";
        return result;
    }
    const std::string script = ReaderScript();
    // A short write counts as a failure, because a script cut off half way could still run and
    // print part of the keys. The result then stays empty and becomes an error at the end.
    const bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    if (written)
    {
        // The marker has to be an even number of hex digits, since the script passes it to
        // bytes.fromhex. Without a marker the has_marker keys are absent rather than 0.
        const std::string command =
            "python3 " + std::string(scriptPath) + " '" + path + "' '" + markerHex + "'";
        // Only standard output comes through the pipe; Python's own error messages do not end up
        // in the result.
        if (FILE* pipe = popen(command.c_str(), "r"))
        {
            std::string output;
            char chunk[8192];
            size_t got = 0;
            // The output is gathered whole before it is split, because a line can straddle two
            // reads.
            while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
            {
                output.append(chunk, got);
            }
            // Waits for the script to end, so its file can be removed below. The exit status is
            // not used: fail exits with 0, and an exception shows up as missing output.
            pclose(pipe);
            size_t start = 0;
            while (start < output.size())
            {
                size_t end = output.find('\n', start);
                // A last line without a newline runs to the end of the text; start then lands one
                // past the size and the loop ends.
                if (end == std::string::npos)
                {
                    end = output.size();
                }
                const std::string line = output.substr(start, end - start);
                // Only the first '=' separates, so a value may hold more of them: "a=b=c" gives
                // key a and value b=c. A line without one is dropped.
                const size_t equals = line.find('=');
                if (equals != std::string::npos)
                {
                    result[line.substr(0, equals)] = line.substr(equals + 1);
                }
                start = end + 1;
            }
        }
    }
    unlink(scriptPath);
    // Nothing was read when the script was not fully written, python3 could not be started, or the
    // script raised an exception. With this entry the returned map is never empty, so a test that
    // looks for "error" notices these cases too.
    if (result.empty())
    {
        result["error"] = "the reader gave nothing";
    }
    return result;
}

} // namespace MinidumpTest
